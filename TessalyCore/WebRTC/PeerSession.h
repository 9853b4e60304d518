#pragma once
// One WebRTC peer connection from the host to one viewer. The host always
// makes the offer. The session sends the screen as the send-only video track
// "screen", plus up to three extra screen tracks ("screen2".."screen4"), and
// carries everything else over four data channels: "control" (JSON, ordered),
// "pointer" (JSON, unordered, no retransmission), "file" (binary, ordered)
// and "audio" (binary PCM, unordered, no retransmission).
//
// Threads:
// - The owner gives its handlers at creation together with the queue they
//   run on (the owner's queue, normally the main queue). Every handler and
//   every completion runs there, in the order the connection reported the
//   events; the connection's internal thread only hands them over and never
//   waits. A handler may call any operation of the session, close()
//   included; once close() has returned no handler or completion starts any
//   more (a completion still owed is dropped).
// - Except, with Options::framesWhereReceived, the three frame handlers
//   (controlMessage, pointerMessage, fileMessage): they then run at once on
//   the thread that received the frame, in each channel's order of arrival,
//   possibly concurrently with the owner's queue and with each other. They
//   hold no reference to the session there; once close() has returned none
//   starts any more, though one that started before may still be running.
// - Pictures (push, pushExtra) and the repeat timer run on the session's
//   feeder queue ("tessaly.feeder"). push and pushExtra only enqueue and
//   never wait.
// - The quality mode, the source height, the bandwidth estimate and every
//   change of the senders' parameters belong to the session's own queue
//   ("tessaly.peer"): setQuality and setWatcherQuality only enqueue their
//   change there, so changes are applied one at a time in the order asked.
// - Everything else may be called from any thread.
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
#include "TessalyCore/Support/Expected.h"
#include "TessalyCore/Support/PixelBuffer.h"
#include "TessalyCore/WebRTC/LinkLog.h"
#include "TessalyCore/WebRTC/BandwidthEstimator.h"
#include "TessalyCore/WebRTC/PeerStats.h"
#include "TessalyCore/Peer/ViewerPeer.h"

namespace tessaly {

class PeerSession : public std::enable_shared_from_this<PeerSession>, public ViewerPeer {
 public:
  // The error of an offer the implementation answered with neither a
  // description nor an error.
  static constexpr const char* noOfferText = noOfferError;

  // Largest frames delivered to the handlers, in bytes; longer ones are
  // dropped.
  static constexpr size_t controlMessageLimit = 131072;
  static constexpr size_t pointerMessageLimit = 16384;
  static constexpr size_t fileMessageLimit = 65536;
  // sendAudio drops a frame while this many bytes or more wait on "audio".
  static constexpr uint64_t audioQueueLimit = 200000;
  static constexpr int maxExtraScreens = 3;

  // What the session tells its owner, each on the owner's queue. Any of them
  // may be left empty.
  struct Handlers {
    // Each local candidate line and the URL of the server that produced it;
    // called before iceCandidate.
    std::function<void(const std::string& candidate, const std::optional<std::string>& serverUrl)> localCandidate;
    // Each local ICE candidate, as an "ice" signalling message.
    std::function<void(const SignalMessage&)> iceCandidate;
    std::function<void(PeerConnectionState)> connectionState;
    // "new", "checking", "connected", "completed", "failed", "disconnected",
    // "closed" or "unknown".
    std::function<void(const std::string&)> iceState;
    std::function<void()> gatheringComplete;
    std::function<void()> controlOpen;
    // A text frame on "control" (at most 131072 bytes).
    std::function<void(const std::string&)> controlMessage;
    // A text frame on "pointer" (at most 16384 bytes).
    std::function<void(const std::string&)> pointerMessage;
    // A binary frame on "file" (at most 65536 bytes).
    std::function<void(const std::string&)> fileMessage;
  };

  struct Options {
    std::vector<IceServerConfig> iceServers = {};
    // Clamped to 0...3.
    int extraScreens = 0;
    // The frame handlers run where the frames arrive instead of on the
    // owner's queue (see Threads above).
    bool framesWhereReceived = false;
  };

  using OfferCompletion = std::function<void(Expected<std::string> sdp)>;
  using Completion = std::function<void(Expected<void> result)>;

  // A session over `factory`'s peer connection whose handlers and
  // completions run on `owner`, which must outlive the session. Null when
  // the factory gives no peer connection.
  static std::shared_ptr<PeerSession> create(Dispatcher& dispatcher, PeerConnectionFactory& factory, Options options,
                                             Executor& owner, Handlers handlers);

  ~PeerSession();
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  // ---- signalling ----
  // Makes the offer, sets it as the local description, tunes the senders and
  // calls `completion` once with the SDP text or an error (noOfferText when
  // the implementation gave neither).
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
  int extraCount() const override;
  // Media id of each extra track's transceiver, in order; absent where the
  // track has none or none has been assigned yet.
  std::vector<std::optional<std::string>> extraMids() const;
  // Enables extra track `index` (0-based); disabling also drops the picture
  // held for it. An index out of range is ignored.
  void setExtra(int index, bool enabled) override;
  void pushExtra(int index, PixelBufferRef picture, int64_t timestampNs) override;
  // Pictures handed on through push(); repeats are not counted.
  int64_t framesPushed() const;

  // ---- data channels ----
  // sendJSON (ViewerPeer): a value as text on "control".
  // The same on "pointer".
  template <class T>
  bool sendPointerJSON(const T& value) {
    if (!isOpen(pointer_)) return false;
    auto text = json::encode(value);
    if (!text) return false;
    return sendText(pointer_, *text);
  }
  // Raw text on "control" when it is open.
  bool sendControl(std::string_view text) override;
  // A binary frame on "file" when it is open (never into a channel that is
  // not open: those bytes would be lost). False when not sent.
  bool sendFile(std::span<const uint8_t> bytes) override;
  bool sendFile(std::string_view bytes) override;
  // Bytes queued on "file" and not yet sent; 0 without the channel.
  uint64_t fileBufferedAmount() const override;
  // A binary frame on "audio" when it is open and fewer than 200000 bytes
  // wait; otherwise the frame is dropped.
  bool sendAudio(std::span<const uint8_t> bytes);
  bool sendAudio(std::string_view bytes);

  // ---- quality ----
  // Tunes the main sender to `mode` for a picture `sourceHeight` lines high;
  // a change of mode also restarts the bandwidth estimate at the new mode's
  // rates. The extras keep the limits of the last full tuning.
  void setQuality(QualityMode mode, int sourceHeight);
  // Tunes the main sender of a further watcher's session: full quality, or
  // reduced (see QualityMode::watcherSender). The bandwidth estimate is not
  // touched. Later tunings of the session keep these limits until the next
  // setQuality.
  void setWatcherQuality(bool full, int sourceHeight);
  // The encoder's target: the outgoing bitrate the session estimates the
  // link offers within the mode's limits and what the screen sends (bits per
  // second), as last worked out on the session's queue; none before the
  // answer.
  std::optional<double> estimatedBitrate() const;
  // The link's own estimate, by the same rules without the mode's ceiling
  // and without the still-screen limit, kept across mode changes; none
  // before the answer. This is what availableBitrate answers.
  std::optional<double> linkBitrate() const;
  // Limits of the link's own estimate: the lowest floor and the highest
  // ceiling of the quality modes.
  static constexpr int64_t linkFloor = 300'000;
  static constexpr int64_t linkCeiling = 20'000'000;

  // ---- statistics ----
  using VideoSendStats = PeerStats::VideoSendStats;
  // Each asks the connection for a statistics report and calls its
  // completion once, on the owner's queue.
  void videoSendStats(std::function<void(std::optional<VideoSendStats>)> completion);
  // The largest available outgoing bitrate of a selected or nominated pair;
  // with webrtcbin that is the link's own estimate (linkBitrate).
  void availableBitrate(std::function<void(std::optional<double>)> completion);
  void linkSnapshot(std::function<void(LinkLog::Snapshot)> completion);
  // Logs a "QZ-STATS " line per video sender every 2 seconds until close().
  void startDebugStats();
  // Forwards `factory`'s log messages about codecs and encoders as "rtc: "
  // lines; the factory starts forwarding once and ignores later calls.
  static void startRTCLogging(PeerConnectionFactory& factory);

  // ---- end ----
  // Stops frame feeding and timers, then closes the data channels and the
  // peer connection. No picture reaches the encoder once it returns. Safe to
  // call more than once and from a callback; never call it on the feeder
  // queue.
  void close();
  // Lets go of `session` on the session's own queue instead of the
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
  // The tuning of the senders; read and written on queue_ only.
  struct Tuning {
    QualityMode mode = QualityMode::automatic;
    int sourceHeight = 720;
    // Set while the main sender keeps a watcher's limits: whether full.
    std::optional<bool> watcherFull;
    BandwidthEstimator estimator;
    // The link's own estimate; configured once, at the answer.
    BandwidthEstimator link;
  };
  class Bridge;
  struct Inbox;
  struct Token {};

 public:
  // Use create().
  PeerSession(Token, Dispatcher& dispatcher, Executor& owner, Handlers handlers);

 private:
  bool build(PeerConnectionFactory& factory, Options options);
  static bool isOpen(const std::shared_ptr<DataChannel>& channel);
  // Send on an open channel and count what went.
  bool sendText(const std::shared_ptr<DataChannel>& channel, std::string_view text);
  bool sendBinary(const std::shared_ptr<DataChannel>& channel, std::span<const uint8_t> bytes);
  // Runs `work` on `owner` unless the session is gone or closed by then.
  // Never takes a strong reference on the caller's thread, which may be the
  // implementation's: the last one going there would close the connection
  // from inside its own callback.
  static void deliver(const std::weak_ptr<PeerSession>& session, Executor& owner,
                      std::function<void(PeerSession&)> work);
  void toOwner(std::function<void(PeerSession&)> work) { deliver(weak_from_this(), owner_, std::move(work)); }
  // Bytes received on the data channels so far.
  uint64_t bytesReceived() const;
  // These run on queue_.
  void tuneSenders();
  void tuneMain();
  void startEstimate(const QualityMode::Rates& rates);
  void applyTargetBitrate();
  void estimateTick();
  void onStats(const std::vector<StatsEntry>& stats);
  void withRawStats(std::function<void(std::vector<LinkLog::RawStat>)> done);
  void repeatTick();

  Executor& owner_;
  const Handlers handlers_;
  std::shared_ptr<Executor> feeder_;
  std::shared_ptr<Executor> queue_;
  std::shared_ptr<Bridge> bridge_;
  std::unique_ptr<PeerConnection> pc_;
  std::shared_ptr<VideoSender> main_;
  std::shared_ptr<DataChannel> control_, pointer_, file_, audio_;

  // Picture state and the timers: guarded by feederMutex_ (taken on the
  // feeder queue, by the timers' owners and by close()).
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

  Tuning tuning_;
  // The estimator's target as published by queue_; 0 before the answer.
  std::atomic<int64_t> estimate_{0};
  // The link's own estimate as published by queue_; 0 before the answer.
  std::atomic<int64_t> linkEstimate_{0};
  // Payload bytes sent and received on the data channels (webrtcbin
  // reports none; headers are not counted).
  std::atomic<uint64_t> dataSent_{0};
  // The frame handlers and the bytes received, shared with the channels'
  // observers.
  const std::shared_ptr<Inbox> inbox_;
};

}  // namespace tessaly
