#include "TessalyCore/WebRTC/PeerSession.h"

#include <algorithm>
#include <cctype>

#include "TessalyCore/Support/SDPTools.h"

namespace tessaly {

using namespace std::chrono_literals;

namespace {
constexpr Duration repeatInterval = 500ms;
// A picture is sent again after more than this long without a new one.
constexpr Duration repeatAfter = 400ms;
constexpr Duration estimateInterval = 1s;
constexpr int h264Level51 = 51;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

// Receives the connection's and the channels' events on the implementation's
// thread and hands each to the session's queue at once.
class PeerSession::Bridge final : public PeerConnectionObserver {
 public:
  Bridge(std::weak_ptr<PeerSession> session, std::shared_ptr<Executor> events)
      : session_(std::move(session)), events_(std::move(events)) {}

  void post(std::function<void(PeerSession&)> event) { post(session_, events_, std::move(event)); }

  static void post(const std::weak_ptr<PeerSession>& session, const std::shared_ptr<Executor>& events,
                   std::function<void(PeerSession&)> event) {
    events->post([session, event = std::move(event)] {
      auto s = session.lock();
      if (!s || s->isClosed()) return;
      event(*s);
    });
  }

  void onIceCandidate(const IceCandidate& c) override {
    post([c](PeerSession& s) {
      if (s.onLocalCandidate) s.onLocalCandidate(c.candidate, c.serverUrl);
      SignalMessage m("ice");
      m.candidate = c.candidate;
      m.sdpMid = c.sdpMid;
      m.sdpMLineIndex = c.sdpMLineIndex;
      if (s.onIceCandidate) s.onIceCandidate(m);
    });
  }
  void onIceConnectionState(IceConnectionState state) override {
    post([state](PeerSession& s) {
      if (s.onIceState) s.onIceState(iceStateWord(state));
    });
  }
  void onIceGatheringComplete() override {
    post([](PeerSession& s) {
      if (s.onGatheringComplete) s.onGatheringComplete();
    });
  }
  void onConnectionState(PeerConnectionState state) override {
    post([state](PeerSession& s) {
      if (s.onConnectionState) s.onConnectionState(state);
    });
  }

  // One data channel's events. Owned by the bridge, which the channel
  // only knows weakly.
  class Channel final : public DataChannelObserver {
   public:
    Channel(std::weak_ptr<PeerSession> session, std::shared_ptr<Executor> events, std::string label)
        : session_(std::move(session)), events_(std::move(events)), label_(std::move(label)) {}
    void onStateChange(DataChannelState state) override {
      if (label_ != "control" || state != DataChannelState::open) return;
      Bridge::post(session_, events_, [](PeerSession& s) {
        if (s.onControlOpen) s.onControlOpen();
      });
    }
    void onMessage(std::string bytes, bool binary) override {
      Bridge::post(session_, events_, [label = label_, bytes = std::move(bytes), binary](PeerSession& s) mutable {
        s.receive(label, std::move(bytes), binary);
      });
    }

   private:
    std::weak_ptr<PeerSession> session_;
    std::shared_ptr<Executor> events_;
    std::string label_;
  };
  std::vector<std::shared_ptr<Channel>> channels;

 private:
  std::weak_ptr<PeerSession> session_;
  std::shared_ptr<Executor> events_;
};

// ---- construction ----

PeerSession::PeerSession(Token, Dispatcher& dispatcher)
    : feeder_(dispatcher.makeSerial("tessaly.feeder")), events_(dispatcher.makeSerial("tessaly.peer")) {
  lastFrameTime_ = feeder_->now();
}

std::shared_ptr<PeerSession> PeerSession::create(Dispatcher& dispatcher, std::vector<IceServerConfig> iceServers,
                                                 int extraScreens) {
  return create(dispatcher, PeerConnectionFactory::platform(), std::move(iceServers), extraScreens);
}

std::shared_ptr<PeerSession> PeerSession::create(Dispatcher& dispatcher, PeerConnectionFactory& factory,
                                                 std::vector<IceServerConfig> iceServers, int extraScreens) {
  auto session = std::make_shared<PeerSession>(Token{}, dispatcher);
  if (!session->build(factory, std::move(iceServers), extraScreens)) return nullptr;
  return session;
}

void PeerSession::warmUp() { PeerConnectionFactory::platform().warmUp(); }

bool PeerSession::build(PeerConnectionFactory& factory, std::vector<IceServerConfig> iceServers, int extraScreens) {
  PeerConnectionConfig config;
  config.iceServers = std::move(iceServers);
  pc_ = factory.make(config);
  if (!pc_) return false;

  bridge_ = std::make_shared<Bridge>(weak_from_this(), events_);
  pc_->setObserver(bridge_);

  auto preferCodecs = [](VideoSender& sender) {
    auto preference = codecPreference(sender.codecs());
    if (!preference.empty()) sender.setCodecPreferences(preference);
  };

  // Extra screens first, so their media sections come before the main one.
  const int n = std::clamp(extraScreens, 0, maxExtraScreens);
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
    auto observer = std::make_shared<Bridge::Channel>(weak_from_this(), events_, (*channel)->label());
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

// ---- signalling ----

void PeerSession::createOffer(OfferCompletion completion) {
  std::weak_ptr<PeerSession> weak = weak_from_this();
  auto events = events_;
  pc_->createOffer([weak, events, completion = std::move(completion)](std::optional<std::string> sdp,
                                                                      std::optional<std::string> error) {
    events->post([weak, events, completion, sdp = std::move(sdp), error = std::move(error)] {
      auto s = weak.lock();
      if (!s || !sdp) {
        completion(std::nullopt, error ? error : std::optional<std::string>(noOfferText));
        return;
      }
      s->pc_->setLocalDescription("offer", *sdp, [weak, events, completion, sdp](std::optional<std::string> error) {
        events->post([weak, completion, sdp, error] {
          if (error) {
            completion(std::nullopt, error);
            return;
          }
          if (auto s = weak.lock()) s->tuneSender();
          completion(sdp, std::nullopt);
        });
      });
    });
  });
}

void PeerSession::setRemoteAnswer(const std::string& sdp, Completion completion) {
  std::weak_ptr<PeerSession> weak = weak_from_this();
  auto events = events_;
  const std::string raised = SDPTools::raiseH264Level(sdp, h264Level51);
  pc_->setRemoteDescription("answer", raised, [weak, events, completion = std::move(completion)](std::optional<std::string> error) {
    events->post([weak, completion, error] {
      if (!error) {
        if (auto s = weak.lock()) {
          s->setBandwidthEstimate(s->quality().rates());
          s->tuneSender();
        }
      }
      completion(error);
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
  if (!isOpen(channel)) return false;
  return channel->send(asBytes(text), false);
}

bool PeerSession::sendBinary(const std::shared_ptr<DataChannel>& channel, std::span<const uint8_t> bytes) {
  if (!isOpen(channel)) return false;
  return channel->send(bytes, true);
}

bool PeerSession::sendControl(std::string_view text) { return sendText(control_, text); }

bool PeerSession::sendFile(std::span<const uint8_t> bytes) { return sendBinary(file_, bytes); }
bool PeerSession::sendFile(std::string_view bytes) { return sendFile(asBytes(bytes)); }

uint64_t PeerSession::fileBufferedAmount() const { return file_ ? file_->bufferedAmount() : 0; }

bool PeerSession::sendAudio(std::span<const uint8_t> bytes) {
  if (!isOpen(audio_) || audio_->bufferedAmount() >= audioQueueLimit) return false;
  return audio_->send(bytes, true);
}
bool PeerSession::sendAudio(std::string_view bytes) { return sendAudio(asBytes(bytes)); }

void PeerSession::receive(const std::string& label, std::string bytes, bool binary) {
  if (label == "file") {
    if (!binary || bytes.size() > fileMessageLimit) return;
    if (onFileMessage) onFileMessage(bytes);
    return;
  }
  if (binary) return;
  if (label == "pointer") {
    if (bytes.size() > pointerMessageLimit) return;
    if (onPointerMessage) onPointerMessage(bytes);
    return;
  }
  if (bytes.size() > controlMessageLimit) return;
  if (onControlMessage) onControlMessage(bytes);
}

// ---- quality ----

QualityMode PeerSession::quality() const {
  std::lock_guard lock(qualityMutex_);
  return quality_;
}

int PeerSession::sourceHeight() const {
  std::lock_guard lock(qualityMutex_);
  return sourceHeight_;
}

void PeerSession::applyQuality(VideoSender& sender, QualityMode mode, int sourceHeight) {
  RtpSendParameters p = sender.parameters();
  p.degradationPreference = DegradationPreference::maintainResolution;
  for (auto& e : p.encodings) {
    e.maxBitrateBps = mode.rates().ceiling;
    e.minBitrateBps = mode.rates().floor;
    e.maxFramerate = mode.maxFramesPerSecond();
    e.scaleResolutionDownBy = mode.scaleDown(sourceHeight);
  }
  sender.setParameters(p);
}

void PeerSession::tuneSender() {
  if (!main_) return;
  QualityMode mode;
  int height;
  {
    std::lock_guard lock(qualityMutex_);
    mode = quality_;
    height = sourceHeight_;
  }
  applyQuality(*main_, mode, height);
  for (auto& extra : extras_) {
    if (!extra.sender) continue;
    RtpSendParameters p = extra.sender->parameters();
    p.degradationPreference = DegradationPreference::maintainResolution;
    for (auto& e : p.encodings) {
      e.maxBitrateBps = mode.extraMaxBitrate();
      e.maxFramerate = mode.maxFramesPerSecond();
    }
    extra.sender->setParameters(p);
  }
}

void PeerSession::setQuality(QualityMode mode, int sourceHeight) {
  QualityMode old;
  {
    std::lock_guard lock(qualityMutex_);
    old = quality_;
    quality_ = mode;
    sourceHeight_ = sourceHeight;
  }
  if (!main_) return;
  applyQuality(*main_, mode, sourceHeight);
  if (mode != old) setBandwidthEstimate(mode.rates());
}

void PeerSession::setQuality(bool full, int sourceHeight) {
  if (!main_) return;
  RtpSendParameters p = main_->parameters();
  p.degradationPreference = DegradationPreference::maintainResolution;
  const double scale = static_cast<double>(sourceHeight) / 720.0;
  for (auto& e : p.encodings) {
    e.maxBitrateBps = full ? 20'000'000 : 1'000'000;
    e.maxFramerate = full ? 30 : 15;
    e.scaleResolutionDownBy = (!full && scale > 1.0) ? scale : 1.0;
  }
  main_->setParameters(p);
}

std::optional<double> PeerSession::estimatedBitrate() const {
  std::lock_guard lock(estimateMutex_);
  if (!estimator_.isConfigured()) return std::nullopt;
  return static_cast<double>(estimator_.target());
}

void PeerSession::setBandwidthEstimate(const QualityMode::Rates& rates) {
  {
    std::lock_guard lock(estimateMutex_);
    estimator_.configure(rates.floor, rates.start, rates.ceiling);
  }
  applyTargetBitrate();
  std::lock_guard lock(feederMutex_);
  if (closed_ || estimateTimer_.isValid()) return;
  std::weak_ptr<PeerSession> weak = weak_from_this();
  estimateTimer_ = feeder_->every(estimateInterval, [weak] {
    if (auto s = weak.lock()) s->estimateTick();
  });
}

void PeerSession::applyTargetBitrate() {
  int64_t target;
  {
    std::lock_guard lock(estimateMutex_);
    if (!estimator_.isConfigured()) return;
    target = estimator_.target();
  }
  if (main_) main_->setTargetBitrate(target);
  for (auto& e : extras_) {
    if (e.sender) e.sender->setTargetBitrate(target);
  }
}

void PeerSession::estimateTick() {
  if (isClosed()) return;
  std::weak_ptr<PeerSession> weak = weak_from_this();
  auto feeder = feeder_;
  pc_->getStats([weak, feeder](std::vector<StatsEntry> stats) {
    feeder->post([weak, stats = std::move(stats)] {
      if (auto s = weak.lock()) s->onStats(stats);
    });
  });
}

void PeerSession::onStats(const std::vector<StatsEntry>& stats) {
  if (isClosed()) return;
  BandwidthEstimator::Sample sample;
  sample.seconds = std::chrono::duration<double>(feeder_->now().time_since_epoch()).count();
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
  {
    std::lock_guard lock(estimateMutex_);
    estimator_.update(sample);
  }
  applyTargetBitrate();
}

// ---- end ----

bool PeerSession::isClosed() const { return closedFlag_.load(); }

void PeerSession::release(std::shared_ptr<PeerSession> session) {
  if (!session) return;
  auto events = session->events_;
  events->post([session = std::move(session)]() mutable { session.reset(); });
}

void PeerSession::close() {
  if (closedFlag_.exchange(true)) return;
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
    const std::string l = lower(c);
    if (l == "rtx" || l == "red" || l == "ulpfec" || l == "flexfec-03") out.push_back(c);
  }
  return out;
}

}  // namespace tessaly
