#pragma once
// The seam between the peer session and a WebRTC implementation: one peer
// connection with send-only video senders and data channels. The Linux
// backend is GStreamer's webrtcbin (TessalyLinux/PeerConnectionGStreamer);
// tests use a scripted fake.
//
// Threads: every observer call and every completion comes on a thread of the
// implementation. Observers must return quickly and must never wait there for
// another operation of the same connection (webrtcbin runs all of them on one
// internal thread, so waiting deadlocks). The operations themselves may be
// called from any thread except from inside an observer call or completion.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TessalyCore/Protocol/IceServerConfig.h"
#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Support/Expected.h"
#include "TessalyCore/Support/PixelBuffer.h"

namespace tessaly {

enum class PeerConnectionState : int { new_, connecting, connected, disconnected, failed, closed };
enum class IceConnectionState : int { new_, checking, connected, completed, failed, disconnected, closed };
enum class DataChannelState : int { connecting, open, closing, closed };

// What one send-only video sender is asked to do.
struct RtpEncodingParameters {
  std::optional<int64_t> maxBitrateBps;
  std::optional<int64_t> minBitrateBps;
  std::optional<double> maxFramerate;
  std::optional<double> scaleResolutionDownBy;
  bool operator==(const RtpEncodingParameters&) const = default;
};

enum class DegradationPreference : int { disabled, maintainFramerate, maintainResolution, balanced };

struct RtpSendParameters {
  std::optional<DegradationPreference> degradationPreference;
  std::vector<RtpEncodingParameters> encodings;
  bool operator==(const RtpSendParameters&) const = default;
};

// One statistic of a statistics report: its id, its type ("outbound-rtp",
// "remote-inbound-rtp", "candidate-pair", ...) and its values by name.
struct StatsEntry {
  std::string id;
  std::string type;
  json::Value values;
};

// One video track with its send-only transceiver.
class VideoSender {
 public:
  virtual ~VideoSender() = default;

  // The transceiver's media id, once the implementation has assigned one.
  virtual std::optional<std::string> mid() const = 0;
  // A disabled track sends no picture of what it is given.
  virtual void setEnabled(bool enabled) = 0;
  // Hands one picture to the encoder without copying its pixels; the sender
  // keeps a reference until the encoder is done with it. Never blocks.
  virtual void pushFrame(const PixelBufferRef& picture, int64_t timestampNs) = 0;

  // Codec names the implementation can send, in its order of preference
  // ("H264", "rtx", ...).
  virtual std::vector<std::string> codecs() const = 0;
  // Restricts the codecs of the transceiver to these names, in this order.
  // Returns false when the implementation refuses them.
  virtual bool setCodecPreferences(const std::vector<std::string>& names) = 0;

  virtual RtpSendParameters parameters() const = 0;
  virtual bool setParameters(const RtpSendParameters& parameters) = 0;
  // The bitrate the link currently allows for this sender (bits per second);
  // the encoder targets the lower of this and the encoding's maximum.
  virtual void setTargetBitrate(int64_t bps) = 0;
};

class DataChannelObserver {
 public:
  virtual ~DataChannelObserver() = default;
  virtual void onStateChange(DataChannelState state) = 0;
  virtual void onMessage(std::string bytes, bool binary) = 0;
};

struct DataChannelOptions {
  bool ordered = true;
  std::optional<int> maxRetransmits;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual const std::string& label() const = 0;
  virtual DataChannelState state() const = 0;
  // Bytes queued and not yet sent.
  virtual uint64_t bufferedAmount() const = 0;
  // Sends one frame. Returns false when the channel refuses it (not open,
  // larger than a message may be).
  virtual bool send(std::span<const uint8_t> bytes, bool binary) = 0;
  virtual void close() = 0;
  // Null stops the calls; a call already under way may still finish.
  virtual void setObserver(std::weak_ptr<DataChannelObserver> observer) = 0;
};

struct IceCandidate {
  std::string candidate;  // the "candidate:..." line
  std::optional<std::string> sdpMid;
  int sdpMLineIndex = 0;
  std::optional<std::string> serverUrl;  // STUN or TURN server that produced it, when known
};

class PeerConnectionObserver {
 public:
  virtual ~PeerConnectionObserver() = default;
  virtual void onIceCandidate(const IceCandidate& candidate) = 0;
  virtual void onIceConnectionState(IceConnectionState state) = 0;
  virtual void onIceGatheringComplete() = 0;
  virtual void onConnectionState(PeerConnectionState state) = 0;
};

// Result of an asynchronous step: nothing on success, else the error text.
using PeerCompletion = std::function<void(Expected<void> result)>;
// The error of an offer request the implementation answered with neither a
// description nor an error.
inline constexpr const char* noOfferError = "noOffer";

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual void setObserver(std::weak_ptr<PeerConnectionObserver> observer) = 0;

  // Adds a video track `trackId` on a send-only transceiver in stream
  // `streamId`. Media sections appear in the offer in the order of these
  // calls. Null when the implementation gives no transceiver.
  virtual std::shared_ptr<VideoSender> addVideoTrack(const std::string& trackId, const std::string& streamId) = 0;
  // Null when the implementation refuses the channel.
  virtual std::shared_ptr<DataChannel> createDataChannel(const std::string& label, const DataChannelOptions& options) = 0;

  // Makes an offer; `done` gets its SDP text or an error (noOfferError when
  // the implementation gave neither).
  virtual void createOffer(std::function<void(Expected<std::string> sdp)> done) = 0;
  virtual void setLocalDescription(const std::string& type, const std::string& sdp, PeerCompletion done) = 0;
  virtual void setRemoteDescription(const std::string& type, const std::string& sdp, PeerCompletion done) = 0;
  // Failures are not reported.
  virtual void addIceCandidate(const std::string& candidate, int sdpMLineIndex, const std::optional<std::string>& sdpMid) = 0;

  virtual void getStats(std::function<void(std::vector<StatsEntry>)> done) = 0;

  // Closes the connection; no observer call starts afterwards.
  virtual void close() = 0;
};

struct PeerConnectionConfig {
  std::vector<IceServerConfig> iceServers;
};

class PeerConnectionFactory {
 public:
  virtual ~PeerConnectionFactory() = default;
  // Null when no peer connection can be made.
  virtual std::unique_ptr<PeerConnection> make(const PeerConnectionConfig& config) = 0;
  // Does once, ahead of time, the slow first-use work (certificates), so
  // that a viewer's first offer is quick. Never blocks the caller.
  virtual void warmUp() {}
  // Hands every log message of the implementation's codec and encoder
  // parts to `handler` from then on, on any thread. Once per process.
  virtual void forwardLog(std::function<void(const std::string&)> handler) {}
};

// The running system's implementation (webrtcbin on Linux). The application
// makes one and hands it to whatever makes peer sessions. With
// `shareEncoders` the video senders of its connections that send the same
// pictures share one encoder; off, each encodes on its own (benchmarks
// print both).
std::shared_ptr<PeerConnectionFactory> makeSystemPeerConnectionFactory(bool shareEncoders = true);

}  // namespace tessaly
