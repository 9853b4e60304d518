#pragma once
// The peer connection on GStreamer's webrtcbin. One pipeline per connection;
// each video track is its own branch
//   appsrc (BGRx) -> videoconvert -> videoscale -> caps (scaled size)
//   -> x264enc (ultrafast, zerolatency) -> caps (constrained baseline)
//   -> rtph264pay -> webrtcbin
// on a send-only transceiver with retransmission (NACK) on; data channels
// use webrtcbin's SCTP transport (messages of at most 65536 bytes).
//
// Threads: webrtcbin reports everything on its own internal thread; this
// backend only forwards to the observers and never waits there. The
// pipeline is stopped by close() on the caller's thread, which must not be
// one of GStreamer's.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TessalyCore/Platform/PeerConnection.h"

namespace tessaly {

class PeerConnectionFactoryGStreamer final : public PeerConnectionFactory {
 public:
  ~PeerConnectionFactoryGStreamer() override;
  std::unique_ptr<PeerConnection> make(const PeerConnectionConfig& config) override;
  // Loads the plugins and makes the process's DTLS certificate on a
  // background thread.
  void warmUp() override;
  void forwardLog(std::function<void(const std::string&)> handler) override;
  // The process-wide instance; initialises GStreamer on first use.
  static PeerConnectionFactoryGStreamer& shared();

  // webrtcbin's forms of the ICE server list: the first STUN URL as
  // "stun://host:port", and every TURN URL as
  // "turn(s)://user:credential@host:port?transport=...", user name and
  // credential percent-encoded. Other URLs are left out.
  struct IceUrls {
    std::string stun;
    std::vector<std::string> turn;
  };
  static IceUrls iceUrls(const std::vector<IceServerConfig>& servers);

 private:
  std::thread warmUpThread_;
  bool warmUpStarted_ = false;
};

}  // namespace tessaly
