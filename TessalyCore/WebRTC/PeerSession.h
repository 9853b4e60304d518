#pragma once
// One WebRTC peer connection from the host to one viewer. The host always
// makes the offer. The session sends the screen as the send-only video track
// "screen", plus up to three extra screen tracks ("screen2".."screen4"), and
// carries everything else over four data channels: "control" (JSON, ordered),
// "pointer" (JSON, unordered, no retransmission), "file" (binary, ordered)
// and "audio" (binary PCM, unordered, no retransmission).
//
// Threads:
// - Every callback and completion runs on the session's own serial queue
//   ("tessaly.peer"), in the order the connection reported the events; the
//   connection's internal thread only hands them over and never waits. A
//   callback may call any operation of the session, close() included.
// - Pictures (push, pushExtra), the repeat timer and the bandwidth estimate
//   run on the session's feeder queue ("tessaly.feeder"). push and pushExtra
//   only enqueue and never wait.
// - Everything else may be called from any thread; the owner calls it from
//   its main queue. Install the callbacks before createOffer().
//
// Ownership: made by create() as a shared object; the owner closes it when
// the viewer goes. Dropping the last reference also closes it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TessalyCore/Capture/QualityProfile.h"
#include "TessalyCore/Platform/PeerConnection.h"
#include "TessalyCore/Protocol/IceServerConfig.h"
#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/Support/PixelBuffer.h"
#include "TessalyCore/Support/LinkLog.h"
#include "TessalyCore/WebRTC/BandwidthEstimator.h"
#include "TessalyCore/WebRTC/PeerStats.h"

namespace tessaly {

class PeerSession : public std::enable_shared_from_this<PeerSession> {
 public:
  // The implementation answered an offer request with neither a description
  // nor an error.
  enum class PeerError { noOffer };
  static constexpr const char* noOfferText = "noOffer";

  // Largest frames delivered to the callbacks, in bytes; longer ones are
  // dropped.
  static constexpr size_t controlMessageLimit = 131072;
  static constexpr size_t pointerMessageLimit = 16384;
  static constexpr size_t fileMessageLimit = 65536;
  // sendAudio drops a frame while this many bytes or more wait on "audio".
  static constexpr uint64_t audioQueueLimit = 200000;
  static constexpr int maxExtraScreens = 3;

  using OfferCompletion = std::function<void(std::optional<std::string> sdp, std::optional<std::string> error)>;
  using Completion = std::function<void(std::optional<std::string> error)>;

  // A session with the platform's WebRTC implementation. `extraScreens` is
  // clamped to 0...3. Null when no peer connection can be made.
  static std::shared_ptr<PeerSession> create(Dispatcher& dispatcher, std::vector<IceServerConfig> iceServers,
                                             int extraScreens);
  // The same over another implementation (tests use a fake).
  static std::shared_ptr<PeerSession> create(Dispatcher& dispatcher, PeerConnectionFactory& factory,
                                             std::vector<IceServerConfig> iceServers, int extraScreens);

  // Does the slow first-use work of the platform's implementation once, in
  // the background, so that the first viewer's offer is quick.
  static void warmUp();

  ~PeerSession();
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  // ---- callbacks (see the thread notes above) ----
  // Each local ICE candidate, as an "ice" signalling message.
  std::function<void(const SignalMessage&)> onIceCandidate;
  // Each local candidate line and the URL of the server that produced it;
  // called before onIceCandidate.
  std::function<void(const std::string& candidate, const std::optional<std::string>& serverUrl)> onLocalCandidate;
  std::function<void(PeerConnectionState)> onConnectionState;
  // "new", "checking", "connected", "completed", "failed", "disconnected",
  // "closed" or "unknown".
  std::function<void(const std::string&)> onIceState;
  std::function<void()> onGatheringComplete;
  std::function<void()> onControlOpen;
  // A text frame on "control" (at most 131072 bytes).
  std::function<void(const std::string&)> onControlMessage;
  // A text frame on "pointer" (at most 16384 bytes).
  std::function<void(const std::string&)> onPointerMessage;
  // A binary frame on "file" (at most 65536 bytes).
  std::function<void(const std::string&)> onFileMessage;

  // ---- signalling ----
  // Makes the offer, sets it as the local description, tunes the senders and
  // calls `completion` once with the SDP text or an error.
  void createOffer(OfferCompletion completion);
  // Raises the answer's H.264 level to 5.1 and sets it as the remote
  // description; on success sets the bandwidth estimate of the quality mode
  // and tunes the senders. Calls `completion` once.
  void setRemoteAnswer(const std::string& sdp, Completion completion);
  // Adds the candidate of an "ice" message; one without a candidate is
  // ignored, a missing m-line index reads as 0. Failures are not reported.
  void addRemoteCandidate(const SignalMessage& message);

  // ---- video ----
  // Enables the main track; it starts disabled, and a disabled track sends
  // nothing of the pictures it gets.
  void setVideoEnabled(bool enabled);
  // Queues one picture of the main screen (timestamp in nanoseconds).
  void push(PixelBufferRef picture, int64_t timestampNs);
  int extraCount() const;
  // Media id of each extra track's transceiver, in order; absent where the
  // track has none or none has been assigned yet.
  std::vector<std::optional<std::string>> extraMids() const;
  // Enables extra track `index` (0-based); disabling also drops the picture
  // held for it. An index out of range is ignored.
  void setExtra(int index, bool enabled);
  void pushExtra(int index, PixelBufferRef picture, int64_t timestampNs);
  // Pictures handed on through push(); repeats are not counted.
  int64_t framesPushed() const;

  // ---- data channels ----
  // Encodes `value` with the wire rules and sends it as text on "control"
  // when that channel is open; otherwise (or when it cannot be encoded) the
  // message is dropped. Returns whether it was sent.
  template <class T>
  bool sendJSON(const T& value) {
    auto text = json::encode(value);
    if (!text) return false;
    return sendControl(*text);
  }
  // The same on "pointer".
  template <class T>
  bool sendPointerJSON(const T& value) {
    if (!isOpen(pointer_)) return false;
    auto text = json::encode(value);
    if (!text) return false;
    return sendText(pointer_, *text);
  }
  // Raw text on "control" when it is open.
  bool sendControl(std::string_view text);
  // A binary frame on "file" when it is open (never into a channel that is
  // not open: those bytes would be lost). False when not sent.
  bool sendFile(std::span<const uint8_t> bytes);
  bool sendFile(std::string_view bytes);
  // Bytes queued on "file" and not yet sent; 0 without the channel.
  uint64_t fileBufferedAmount() const;
  // A binary frame on "audio" when it is open and fewer than 200000 bytes
  // wait; otherwise the frame is dropped.
  bool sendAudio(std::span<const uint8_t> bytes);
  bool sendAudio(std::string_view bytes);

  // ---- quality ----
  QualityMode quality() const;
  int sourceHeight() const;
  // Stores the mode and source height and re-tunes the main sender; a
  // change of mode also sets the bandwidth estimate of the new mode.
  void setQuality(QualityMode mode, int sourceHeight);
  // Keeps `setQuality(QualityMode::fast, h)` from choosing the Boolean form.
  void setQuality(QualityMode::Value mode, int sourceHeight) { setQuality(QualityMode(mode), sourceHeight); }
  // Simple tuning of the main sender for further watchers: full quality, or
  // 1 Mbit/s at 15 frames per second scaled to 720 lines.
  void setQuality(bool full, int sourceHeight);
  // Tunes the main and the extra senders to the stored mode. The session
  // runs it after the offer and after the answer.
  void tuneSender();
  // The outgoing bitrate the session estimates the link offers (bits per
  // second); none before the answer.
  std::optional<double> estimatedBitrate() const;

  // ---- statistics ----
  using VideoSendStats = PeerStats::VideoSendStats;
  // Each asks the connection for a statistics report and calls its
  // completion once, on the session's event queue.
  void videoSendStats(std::function<void(std::optional<VideoSendStats>)> completion);
  // The largest available outgoing bitrate of a selected or nominated pair;
  // with webrtcbin that is the session's own estimate.
  void availableBitrate(std::function<void(std::optional<double>)> completion);
  void linkSnapshot(std::function<void(LinkLog::Snapshot)> completion);
  // Logs a "QZ-STATS " line per video sender every 2 seconds until close().
  void startDebugStats();
  // Forwards the framework's log messages about codecs and encoders as
  // "rtc: " lines, once per process. Main thread only.
  static void startRTCLogging();

  // ---- end ----
  // Stops frame feeding and timers, then closes the data channels and the
  // peer connection. No picture reaches the encoder once it returns. Safe to
  // call more than once and from a callback; never call it on the feeder
  // queue.
  void close();
  // Lets go of `session` on the session's own event queue instead of the
  // caller's: should that reference be the last, the session closes there.
  // For queues that must not wait while a peer connection shuts down (the
  // capture queue).
  static void release(std::shared_ptr<PeerSession> session);
  bool isClosed() const;

  // ---- pure rules ----
  static std::string iceStateWord(IceConnectionState state);
  // H.264 codecs first, then the resilience codecs (rtx, red, ulpfec,
  // flexfec-03), each group in the given order; empty without H.264.
  static std::vector<std::string> codecPreference(const std::vector<std::string>& codecs);

 private:
  struct Extra {
    std::shared_ptr<VideoSender> sender;
    PixelBufferRef lastBuffer;
    int64_t lastNs = 0;
    MonoTime lastFrameTime{};
  };
  class Bridge;
  struct Token {};

 public:
  // Use create().
  PeerSession(Token, Dispatcher& dispatcher);

 private:
  bool build(PeerConnectionFactory& factory, std::vector<IceServerConfig> iceServers, int extraScreens);
  static bool isOpen(const std::shared_ptr<DataChannel>& channel);
  static bool sendText(const std::shared_ptr<DataChannel>& channel, std::string_view text);
  static bool sendBinary(const std::shared_ptr<DataChannel>& channel, std::span<const uint8_t> bytes);
  void applyQuality(VideoSender& sender, QualityMode mode, int sourceHeight);
  void setBandwidthEstimate(const QualityMode::Rates& rates);
  void applyTargetBitrate();
  void repeatTick();
  void estimateTick();
  void onStats(const std::vector<StatsEntry>& stats);
  void withRawStats(std::function<void(std::vector<LinkLog::RawStat>)> done);
  void deliver(std::function<void(PeerSession&)> event);
  void receive(const std::string& label, std::string bytes, bool binary);

  std::shared_ptr<Executor> feeder_;
  std::shared_ptr<Executor> events_;
  std::shared_ptr<Bridge> bridge_;
  std::unique_ptr<PeerConnection> pc_;
  std::shared_ptr<VideoSender> main_;
  std::shared_ptr<DataChannel> control_, pointer_, file_, audio_;

  // Picture state: guarded by feederMutex_ (taken on the feeder queue and
  // by close()).
  mutable std::mutex feederMutex_;
  bool closed_ = false;
  PixelBufferRef lastBuffer_;
  int64_t lastNs_ = 0;
  MonoTime lastFrameTime_{};
  std::vector<Extra> extras_;
  TaskHandle repeatTimer_;
  TaskHandle estimateTimer_;
  TaskHandle debugTimer_;
  std::atomic<bool> closedFlag_{false};
  std::atomic<int64_t> framesPushed_{0};

  // Read by the tuning on the session's queue, written by the owner.
  mutable std::mutex qualityMutex_;
  QualityMode quality_ = QualityMode::automatic;
  int sourceHeight_ = 720;

  mutable std::mutex estimateMutex_;
  BandwidthEstimator estimator_;
  bool estimating_ = false;
};

}  // namespace tessaly
