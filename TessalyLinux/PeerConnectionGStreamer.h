#pragma once
// The peer connection on GStreamer's webrtcbin. One pipeline per connection;
// each video track is its own branch
//   appsrc (H.264) -> rtph264pay -> webrtcbin
// fed by an H.264 encoder it shares with every other connection's track
// that sends the same pictures with the same limits (H264EncoderGroup),
// on a send-only transceiver with retransmission (NACK) on; data channels
// use webrtcbin's SCTP transport (messages of at most 65536 bytes).
//
// Threads: webrtcbin reports everything on its own internal thread; this
// backend only forwards to the observers and never waits there. The
// pipeline is stopped by close() on the caller's thread, which must not be
// one of GStreamer's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TessalyCore/Platform/PeerConnection.h"

namespace tessaly {

class H264EncoderGroups;

class PeerConnectionFactoryGStreamer final : public PeerConnectionFactory {
 public:
  // `shareEncoders`: the video senders of its connections that send the same
  // pictures share encoders (H264EncoderGroups); off, each encodes on its own.
  explicit PeerConnectionFactoryGStreamer(bool shareEncoders = true);
  ~PeerConnectionFactoryGStreamer() override;
  std::unique_ptr<PeerConnection> make(const PeerConnectionConfig& config) override;
  // Loads the plugins and makes the process's DTLS certificate on a
  // background thread.
  void warmUp() override;
  // Raises the codec, encoder and session categories to information level
  // and hands their messages to `handler`. GStreamer's own output carries on
  // as before: every message still goes to its default log function when
  // the category's level asked before allows it. Once per process.
  void forwardLog(std::function<void(const std::string&)> handler) override;

  // webrtcbin's forms of the ICE server list: the first STUN URL as
  // "stun://host:port", and every TURN URL as
  // "turn(s)://user:credential@host:port?transport=...", user name and
  // credential percent-encoded. Other URLs are left out.
  struct IceUrls {
    std::string stun;
    std::vector<std::string> turn;
  };
  static IceUrls iceUrls(const std::vector<IceServerConfig>& servers);

  // What a video branch knows of its stream and webrtcbin's statistics do
  // not tell: the pictures that left the encoder (in all and in the last
  // second), the size they were encoded at, and the seconds they spent in
  // all from entering the branch to leaving the encoder (conversion and
  // scaling included).
  struct EncoderFigures {
    std::optional<uint32_t> ssrc;
    int64_t framesEncoded = 0;
    int64_t framesPerSecond = 0;
    int width = 0;
    int height = 0;
    double totalEncodeSeconds = 0;
  };
  // Fills the browser's names webrtcbin leaves out ("framesEncoded",
  // "frameWidth", "frameHeight", "framesPerSecond", "totalEncodeTime",
  // "encoderImplementation")
  // into the outbound-rtp statistic of each encoder's SSRC, and points its
  // "codecId" at the codec statistic of that SSRC. Values already there stay.
  static void addEncoderFigures(std::vector<StatsEntry>& report, const std::vector<EncoderFigures>& encoders);

  // The milliseconds from capture into a video encoder (converted, about to
  // be encoded) and from capture out of the encoder, of every picture
  // that carried its capture time, over all connections of this factory,
  // since the last call (at most 100000 of each). For benchmarks.
  struct CaptureLatencies {
    std::vector<double> toBranch;
    std::vector<double> toEncoded;
  };
  CaptureLatencies takeCaptureLatencies();

  // Pipelines of this process's peer connections that GStreamer has not
  // finalised yet. A closed connection's pipeline goes as soon as nothing
  // holds it any more; with it go its ICE agent's thread and sockets.
  static int livePipelines();

 private:
  const std::shared_ptr<H264EncoderGroups> encoders_;
  std::thread warmUpThread_;
  bool warmUpStarted_ = false;
};

}  // namespace tessaly
