#include "TessalyCore/WebRTC/PeerSession.h"

#include <algorithm>
#include <cctype>

#include "TessalyCore/WebRTC/SDPTools.h"

namespace tessaly {

using namespace std::chrono_literals;

namespace {
constexpr Duration repeatInterval = 500ms;
// A picture is sent again after more than this long without a new one.
constexpr Duration repeatAfter = 400ms;
constexpr Duration estimateInterval = 1s;
constexpr int h264Level51 = 51;

std::string lowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

// What the data channels' observers deliver frames to: the frame handlers,
// the count of bytes received, and whether the session has closed. Shared
// with the observers, so that a frame delivered where it arrives never takes
// a reference on the session there.
struct PeerSession::Inbox {
  std::function<void(const std::string&)> control, pointer, file;
  bool whereReceived = false;
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> received{0};

  void receive(const std::string& label, const std::string& bytes, bool binary) {
    received += bytes.size();
    if (label == "file") {
      if (!binary || bytes.size() > fileMessageLimit) return;
      if (file) file(bytes);
      return;
    }
    if (binary) return;
    if (label == "pointer") {
      if (bytes.size() > pointerMessageLimit) return;
      if (pointer) pointer(bytes);
      return;
    }
    if (bytes.size() > controlMessageLimit) return;
    if (control) control(bytes);
  }
};

// Receives the connection's and the channels' events on the implementation's
// thread and hands each to the owner's queue at once.
class PeerSession::Bridge final : public PeerConnectionObserver {
 public:
  Bridge(std::weak_ptr<PeerSession> session, Executor& owner) : session_(std::move(session)), owner_(owner) {}

  void post(std::function<void(PeerSession&)> event) { deliver(session_, owner_, std::move(event)); }

  void onIceCandidate(const IceCandidate& c) override {
    post([c](PeerSession& s) {
      if (s.handlers_.localCandidate) s.handlers_.localCandidate(c.candidate, c.serverUrl);
      SignalMessage m("ice");
      m.candidate = c.candidate;
      m.sdpMid = c.sdpMid;
      m.sdpMLineIndex = c.sdpMLineIndex;
      if (s.handlers_.iceCandidate) s.handlers_.iceCandidate(m);
    });
  }
  void onIceConnectionState(IceConnectionState state) override {
    post([state](PeerSession& s) {
      if (s.handlers_.iceState) s.handlers_.iceState(iceStateWord(state));
    });
  }
  void onIceGatheringComplete() override {
    post([](PeerSession& s) {
      if (s.handlers_.gatheringComplete) s.handlers_.gatheringComplete();
    });
  }
  void onConnectionState(PeerConnectionState state) override {
    post([state](PeerSession& s) {
      if (s.handlers_.connectionState) s.handlers_.connectionState(state);
    });
  }

  // One data channel's events. Owned by the bridge, which the channel
  // only knows weakly.
  class Channel final : public DataChannelObserver {
   public:
    Channel(std::weak_ptr<PeerSession> session, Executor& owner, std::shared_ptr<Inbox> inbox, std::string label)
        : session_(std::move(session)), owner_(owner), inbox_(std::move(inbox)), label_(std::move(label)) {}
    void onStateChange(DataChannelState state) override {
      if (label_ != "control" || state != DataChannelState::open) return;
      deliver(session_, owner_, [](PeerSession& s) {
        if (s.handlers_.controlOpen) s.handlers_.controlOpen();
      });
    }
    void onMessage(std::string bytes, bool binary) override {
      if (inbox_->whereReceived) {
        if (!inbox_->closed.load()) inbox_->receive(label_, bytes, binary);
        return;
      }
      deliver(session_, owner_, [inbox = inbox_, label = label_, bytes = std::move(bytes), binary](PeerSession&) {
        inbox->receive(label, bytes, binary);
      });
    }

   private:
    std::weak_ptr<PeerSession> session_;
    Executor& owner_;
    const std::shared_ptr<Inbox> inbox_;
    std::string label_;
  };
  std::vector<std::shared_ptr<Channel>> channels;

 private:
  std::weak_ptr<PeerSession> session_;
  Executor& owner_;
};

// ---- construction ----

PeerSession::PeerSession(Token, Dispatcher& dispatcher, Executor& owner, Handlers handlers)
    : owner_(owner),
      handlers_(std::move(handlers)),
      feeder_(dispatcher.makeSerial("tessaly.feeder")),
      queue_(dispatcher.makeSerial("tessaly.peer")),
      inbox_(std::make_shared<Inbox>()) {
  lastFrameTime_ = feeder_->now();
}

std::shared_ptr<PeerSession> PeerSession::create(Dispatcher& dispatcher, PeerConnectionFactory& factory, Options options,
                                                 Executor& owner, Handlers handlers) {
  auto session = std::make_shared<PeerSession>(Token{}, dispatcher, owner, std::move(handlers));
  if (!session->build(factory, std::move(options))) return nullptr;
  return session;
}

bool PeerSession::build(PeerConnectionFactory& factory, Options options) {
  PeerConnectionConfig config;
  config.iceServers = std::move(options.iceServers);
  pc_ = factory.make(config);
  if (!pc_) return false;

  inbox_->control = handlers_.controlMessage;
  inbox_->pointer = handlers_.pointerMessage;
  inbox_->file = handlers_.fileMessage;
  inbox_->whereReceived = options.framesWhereReceived;
  bridge_ = std::make_shared<Bridge>(weak_from_this(), owner_);
  pc_->setObserver(bridge_);

  auto preferCodecs = [](VideoSender& sender) {
    auto preference = codecPreference(sender.codecs());
    if (!preference.empty()) sender.setCodecPreferences(preference);
  };

  // Extra screens first, so their media sections come before the main one.
  const int n = std::clamp(options.extraScreens, 0, maxExtraScreens);
  const MonoTime now = feeder_->now();
  for (int k = 2; k <= n + 1; ++k) {
    const std::string name = "screen" + std::to_string(k);
    Extra extra;
    extra.lastFrameTime = now;
    extra.sender = pc_->addVideoTrack(name, name);
    if (extra.sender) {
      extra.sender->setEnabled(false);
      preferCodecs(*extra.sender);
    }
    extras_.push_back(std::move(extra));
  }
  main_ = pc_->addVideoTrack("screen", "screen");
  if (main_) preferCodecs(*main_);

  control_ = pc_->createDataChannel("control", {.ordered = true, .maxRetransmits = std::nullopt});
  pointer_ = pc_->createDataChannel("pointer", {.ordered = false, .maxRetransmits = 0});
  file_ = pc_->createDataChannel("file", {.ordered = true, .maxRetransmits = std::nullopt});
  for (auto* channel : {&control_, &pointer_, &file_}) {
    if (!*channel) continue;
    auto observer = std::make_shared<Bridge::Channel>(weak_from_this(), owner_, inbox_, (*channel)->label());
    bridge_->channels.push_back(observer);
    (*channel)->setObserver(observer);
  }
  // Nothing received on "audio" reaches the session.
  audio_ = pc_->createDataChannel("audio", {.ordered = false, .maxRetransmits = 0});

  if (main_) main_->setEnabled(false);

  std::weak_ptr<PeerSession> weak = weak_from_this();
  repeatTimer_ = feeder_->every(repeatInterval, [weak] {
    if (auto s = weak.lock()) s->repeatTick();
  });
  return true;
}

PeerSession::~PeerSession() { close(); }

uint64_t PeerSession::bytesReceived() const { return inbox_->received.load(); }

void PeerSession::deliver(const std::weak_ptr<PeerSession>& session, Executor& owner,
                          std::function<void(PeerSession&)> work) {
  owner.post([session, work = std::move(work)] {
    auto s = session.lock();
    if (!s || s->isClosed()) return;
    work(*s);
  });
}

// ---- signalling ----

void PeerSession::createOffer(OfferCompletion completion) {
  std::weak_ptr<PeerSession> weak = weak_from_this();
  auto queue = queue_;
  pc_->createOffer([weak, queue, completion = std::move(completion)](Expected<std::string> offer) {
    queue->post([weak, queue, completion, offer = std::move(offer)] {
      auto s = weak.lock();
      if (!s || s->isClosed()) return;
      if (!offer) {
        s->toOwner([completion, error = offer.error()](PeerSession&) { completion(unexpected(error)); });
        return;
      }
      s->pc_->setLocalDescription("offer", *offer, [weak, queue, completion, sdp = *offer](Expected<void> set) {
        queue->post([weak, completion, sdp, set] {
          auto s = weak.lock();
          if (!s || s->isClosed()) return;
          if (!set) {
            s->toOwner([completion, error = set.error()](PeerSession&) { completion(unexpected(error)); });
            return;
          }
          s->tuneSenders();
          s->toOwner([completion, sdp](PeerSession&) { completion(sdp); });
        });
      });
    });
  });
}

void PeerSession::setRemoteAnswer(const std::string& sdp, Completion completion) {
  std::weak_ptr<PeerSession> weak = weak_from_this();
  auto queue = queue_;
  const std::string raised = SDPTools::raiseH264Level(sdp, h264Level51);
  pc_->setRemoteDescription("answer", raised, [weak, queue, completion = std::move(completion)](Expected<void> set) {
    queue->post([weak, completion, set] {
      auto s = weak.lock();
      if (!s || s->isClosed()) return;
      if (set) {
        s->startEstimate(s->tuning_.mode.rates());
        s->tuneSenders();
      }
      s->toOwner([completion, set](PeerSession&) { completion(set); });
    });
  });
}

void PeerSession::addRemoteCandidate(const SignalMessage& message) {
  if (!message.candidate) return;
  pc_->addIceCandidate(*message.candidate, message.sdpMLineIndex.value_or(0), message.sdpMid);
}

// ---- video ----

void PeerSession::setVideoEnabled(bool enabled) {
  if (main_) main_->setEnabled(enabled);
}

void PeerSession::push(PixelBufferRef picture, int64_t timestampNs) {
  if (!picture) return;
  std::weak_ptr<PeerSession> weak = weak_from_this();
  feeder_->post([weak, picture = std::move(picture), timestampNs] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->feederMutex_);
    if (s->closed_) return;
    s->lastBuffer_ = picture;
    s->framesPushed_.fetch_add(1);
    s->lastNs_ = timestampNs;
    s->lastFrameTime_ = s->feeder_->now();
    if (s->main_) s->main_->pushFrame(picture, timestampNs);
  });
}

int PeerSession::extraCount() const { return static_cast<int>(extras_.size()); }

std::vector<std::optional<std::string>> PeerSession::extraMids() const {
  std::vector<std::optional<std::string>> mids;
  for (const auto& e : extras_) mids.push_back(e.sender ? e.sender->mid() : std::nullopt);
  return mids;
}

void PeerSession::setExtra(int index, bool enabled) {
  if (index < 0 || index >= extraCount()) return;
  if (extras_[index].sender) extras_[index].sender->setEnabled(enabled);
  if (enabled) return;
  std::weak_ptr<PeerSession> weak = weak_from_this();
  feeder_->post([weak, index] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->feederMutex_);
    s->extras_[index].lastBuffer.reset();
  });
}

void PeerSession::pushExtra(int index, PixelBufferRef picture, int64_t timestampNs) {
  if (index < 0 || index >= extraCount() || !picture) return;
  std::weak_ptr<PeerSession> weak = weak_from_this();
  feeder_->post([weak, index, picture = std::move(picture), timestampNs] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->feederMutex_);
    if (s->closed_) return;
    Extra& e = s->extras_[index];
    e.lastBuffer = picture;
    e.lastNs = timestampNs;
    e.lastFrameTime = s->feeder_->now();
    if (e.sender) e.sender->pushFrame(picture, timestampNs);
  });
}

int64_t PeerSession::framesPushed() const { return framesPushed_.load(); }

void PeerSession::repeatTick() {
  std::lock_guard lock(feederMutex_);
  if (closed_) return;
  const MonoTime now = feeder_->now();
  auto repeat = [&](PixelBufferRef& buffer, int64_t& lastNs, MonoTime& lastTime, VideoSender* sender) {
    if (!buffer) return;
    const Duration gap = now - lastTime;
    if (gap <= repeatAfter) return;
    lastTime = now;
    lastNs += gap.count();
    if (sender) sender->pushFrame(buffer, lastNs);
  };
  for (auto& e : extras_) repeat(e.lastBuffer, e.lastNs, e.lastFrameTime, e.sender.get());
  repeat(lastBuffer_, lastNs_, lastFrameTime_, main_.get());
}

// ---- data channels ----

bool PeerSession::isOpen(const std::shared_ptr<DataChannel>& channel) {
  return channel && channel->state() == DataChannelState::open;
}

bool PeerSession::sendText(const std::shared_ptr<DataChannel>& channel, std::string_view text) {
  if (!isOpen(channel) || !channel->send(asBytes(text), false)) return false;
  dataSent_ += text.size();
  return true;
}

bool PeerSession::sendBinary(const std::shared_ptr<DataChannel>& channel, std::span<const uint8_t> bytes) {
  if (!isOpen(channel) || !channel->send(bytes, true)) return false;
  dataSent_ += bytes.size();
  return true;
}

bool PeerSession::sendControl(std::string_view text) { return sendText(control_, text); }

bool PeerSession::sendFile(std::span<const uint8_t> bytes) { return sendBinary(file_, bytes); }
bool PeerSession::sendFile(std::string_view bytes) { return sendFile(asBytes(bytes)); }

uint64_t PeerSession::fileBufferedAmount() const { return file_ ? file_->bufferedAmount() : 0; }

bool PeerSession::sendAudio(std::span<const uint8_t> bytes) {
  if (!isOpen(audio_) || audio_->bufferedAmount() >= audioQueueLimit) return false;
  return sendBinary(audio_, bytes);
}
bool PeerSession::sendAudio(std::string_view bytes) { return sendAudio(asBytes(bytes)); }

// ---- quality ----

namespace {
void applyLimits(VideoSender& sender, const SenderLimits& limits) {
  RtpSendParameters p = sender.parameters();
  p.degradationPreference = DegradationPreference::maintainResolution;
  for (auto& e : p.encodings) {
    e.maxBitrateBps = limits.maxBitrate;
    if (limits.minBitrate) e.minBitrateBps = limits.minBitrate;
    e.maxFramerate = limits.maxFramesPerSecond;
    if (limits.scaleDown) e.scaleResolutionDownBy = limits.scaleDown;
  }
  sender.setParameters(p);
}
}  // namespace

void PeerSession::tuneMain() {
  if (!main_) return;
  const Tuning& t = tuning_;
  applyLimits(*main_, t.watcherFull ? QualityMode::watcherSender(*t.watcherFull, t.sourceHeight)
                                    : t.mode.mainSender(t.sourceHeight));
}

void PeerSession::tuneSenders() {
  if (!main_) return;
  tuneMain();
  for (auto& extra : extras_) {
    if (extra.sender) applyLimits(*extra.sender, tuning_.mode.extraSender());
  }
}

void PeerSession::setQuality(QualityMode mode, int sourceHeight) {
  std::weak_ptr<PeerSession> weak = weak_from_this();
  queue_->post([weak, mode, sourceHeight] {
    auto s = weak.lock();
    if (!s || s->isClosed()) return;
    const QualityMode old = s->tuning_.mode;
    s->tuning_.mode = mode;
    s->tuning_.sourceHeight = sourceHeight;
    s->tuning_.watcherFull.reset();
    if (!s->main_) return;
    s->tuneMain();
    if (mode != old) s->startEstimate(mode.rates());
  });
}

void PeerSession::setWatcherQuality(bool full, int sourceHeight) {
  std::weak_ptr<PeerSession> weak = weak_from_this();
  queue_->post([weak, full, sourceHeight] {
    auto s = weak.lock();
    if (!s || s->isClosed()) return;
    s->tuning_.watcherFull = full;
    s->tuning_.sourceHeight = sourceHeight;
    s->tuneMain();
  });
}

std::optional<double> PeerSession::estimatedBitrate() const {
  const int64_t estimate = estimate_.load();
  if (estimate <= 0) return std::nullopt;
  return static_cast<double>(estimate);
}

std::optional<double> PeerSession::linkBitrate() const {
  const int64_t estimate = linkEstimate_.load();
  if (estimate <= 0) return std::nullopt;
  return static_cast<double>(estimate);
}

void PeerSession::startEstimate(const QualityMode::Rates& rates) {
  tuning_.estimator.configure(rates.floor, rates.start, rates.ceiling);
  if (!tuning_.link.isConfigured()) {
    tuning_.link.configure(linkFloor, rates.start, linkCeiling, false);
    linkEstimate_.store(tuning_.link.target());
  }
  applyTargetBitrate();
  std::lock_guard lock(feederMutex_);
  if (closed_ || estimateTimer_.isValid()) return;
  std::weak_ptr<PeerSession> weak = weak_from_this();
  estimateTimer_ = queue_->every(estimateInterval, [weak] {
    if (auto s = weak.lock()) s->estimateTick();
  });
}

void PeerSession::applyTargetBitrate() {
  const BandwidthEstimator& estimator = tuning_.estimator;
  if (!estimator.isConfigured()) return;
  const int64_t target = estimator.target();
  estimate_.store(target);
  if (main_) main_->setTargetBitrate(target);
  for (auto& e : extras_) {
    if (e.sender) e.sender->setTargetBitrate(target);
  }
}

void PeerSession::estimateTick() {
  if (isClosed()) return;
  std::weak_ptr<PeerSession> weak = weak_from_this();
  auto queue = queue_;
  pc_->getStats([weak, queue](std::vector<StatsEntry> stats) {
    queue->post([weak, stats = std::move(stats)] {
      if (auto s = weak.lock()) s->onStats(stats);
    });
  });
}

void PeerSession::onStats(const std::vector<StatsEntry>& stats) {
  if (isClosed()) return;
  BandwidthEstimator::Sample sample;
  sample.seconds = std::chrono::duration<double>(queue_->now().time_since_epoch()).count();
  auto number = [](const json::Value& values, const char* key) -> std::optional<double> {
    auto it = values.find(key);
    if (it == values.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  for (const auto& entry : stats) {
    if (!entry.values.is_object()) continue;
    auto kind = entry.values.find("kind");
    const bool video = kind == entry.values.end() || (kind->is_string() && kind->get<std::string>() == "video");
    if (!video) continue;
    if (entry.type == "outbound-rtp") {
      sample.bytesSent += static_cast<int64_t>(number(entry.values, "bytesSent").value_or(0));
      sample.packetsSent += static_cast<int64_t>(number(entry.values, "packetsSent").value_or(0));
      sample.nackCount += static_cast<int64_t>(number(entry.values, "nackCount").value_or(0));
      sample.pliCount += static_cast<int64_t>(number(entry.values, "pliCount").value_or(0));
    } else if (entry.type == "remote-inbound-rtp") {
      if (auto f = number(entry.values, "fractionLost")) sample.fractionLost = std::max(sample.fractionLost.value_or(0), *f);
      if (auto l = number(entry.values, "packetsLost"))
        sample.packetsLost = sample.packetsLost.value_or(0) + static_cast<int64_t>(*l);
      if (auto r = number(entry.values, "roundTripTime"))
        sample.roundTripSeconds = std::max(sample.roundTripSeconds.value_or(0), *r);
    }
  }
  tuning_.estimator.update(sample);
  linkEstimate_.store(tuning_.link.update(sample));
  applyTargetBitrate();
}

// ---- end ----

bool PeerSession::isClosed() const { return closedFlag_.load(); }

void PeerSession::release(std::shared_ptr<PeerSession> session) {
  if (!session) return;
  auto queue = session->queue_;
  queue->post([session = std::move(session)]() mutable { session.reset(); });
}

void PeerSession::close() {
  if (closedFlag_.exchange(true)) return;
  inbox_->closed.store(true);
  {
    std::lock_guard lock(feederMutex_);
    closed_ = true;
    repeatTimer_.cancel();
    estimateTimer_.cancel();
    debugTimer_.cancel();
    repeatTimer_ = TaskHandle();
    estimateTimer_ = TaskHandle();
    lastBuffer_.reset();
    for (auto& e : extras_) e.lastBuffer.reset();
  }
  if (!pc_) return;
  for (auto& e : extras_) {
    if (e.sender) e.sender->setEnabled(false);
  }
  for (auto* channel : {&control_, &pointer_, &file_}) {
    if (*channel) (*channel)->setObserver({});
  }
  for (auto* channel : {&audio_, &control_, &pointer_, &file_}) {
    if (*channel) (*channel)->close();
  }
  if (main_) main_->setEnabled(false);
  pc_->setObserver({});
  pc_->close();
}

// ---- pure rules ----

std::string PeerSession::iceStateWord(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::new_: return "new";
    case IceConnectionState::checking: return "checking";
    case IceConnectionState::connected: return "connected";
    case IceConnectionState::completed: return "completed";
    case IceConnectionState::failed: return "failed";
    case IceConnectionState::disconnected: return "disconnected";
    case IceConnectionState::closed: return "closed";
  }
  return "unknown";
}

std::vector<std::string> PeerSession::codecPreference(const std::vector<std::string>& codecs) {
  std::vector<std::string> out;
  for (const auto& c : codecs) {
    if (c == "H264") out.push_back(c);
  }
  if (out.empty()) return out;
  for (const auto& c : codecs) {
    const std::string l = lowerAscii(c);
    if (l == "rtx" || l == "red" || l == "ulpfec" || l == "flexfec-03") out.push_back(c);
  }
  return out;
}

}  // namespace tessaly
