#include "FakePeerConnection.h"

namespace tessaly::test {

// ---- sender ----

std::optional<std::string> FakeVideoSender::mid() const {
  std::lock_guard lock(mutex_);
  return mid_;
}
void FakeVideoSender::setEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}
void FakeVideoSender::pushFrame(const PixelBufferRef& picture, int64_t timestampNs) {
  std::lock_guard lock(mutex_);
  frames_.push_back({picture, timestampNs});
}
std::vector<std::string> FakeVideoSender::codecs() const {
  std::lock_guard lock(mutex_);
  return codecs_;
}
bool FakeVideoSender::setCodecPreferences(const std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  if (refusePreferences_) return false;
  preferences_ = names;
  return true;
}
RtpSendParameters FakeVideoSender::parameters() const {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = onParametersRead_;
  }
  if (hook) hook();
  std::lock_guard lock(mutex_);
  return params;
}
bool FakeVideoSender::setParameters(const RtpSendParameters& parameters) {
  std::lock_guard lock(mutex_);
  params = parameters;
  ++parameterWrites_;
  return true;
}
void FakeVideoSender::setTargetBitrate(int64_t bps) {
  std::lock_guard lock(mutex_);
  targets_.push_back(bps);
}
std::vector<FakeVideoSender::Frame> FakeVideoSender::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}
bool FakeVideoSender::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}
std::optional<std::vector<std::string>> FakeVideoSender::preferences() const {
  std::lock_guard lock(mutex_);
  return preferences_;
}
RtpSendParameters FakeVideoSender::lastParameters() const {
  std::lock_guard lock(mutex_);
  return params;
}
int FakeVideoSender::parameterWrites() const {
  std::lock_guard lock(mutex_);
  return parameterWrites_;
}
std::vector<int64_t> FakeVideoSender::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}
void FakeVideoSender::setMid(std::optional<std::string> mid) {
  std::lock_guard lock(mutex_);
  mid_ = std::move(mid);
}
void FakeVideoSender::setCodecs(std::vector<std::string> codecs) {
  std::lock_guard lock(mutex_);
  codecs_ = std::move(codecs);
}
void FakeVideoSender::setOnParametersRead(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  onParametersRead_ = std::move(hook);
}
void FakeVideoSender::refusePreferences(bool refuse) {
  std::lock_guard lock(mutex_);
  refusePreferences_ = refuse;
}

// ---- data channel ----

DataChannelState FakeDataChannel::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}
uint64_t FakeDataChannel::bufferedAmount() const {
  std::lock_guard lock(mutex_);
  return buffered_;
}
bool FakeDataChannel::send(std::span<const uint8_t> bytes, bool binary) {
  std::lock_guard lock(mutex_);
  if (state_ != DataChannelState::open || bytes.size() > 65536) return false;
  sent_.push_back({std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), binary});
  return true;
}
void FakeDataChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  state_ = DataChannelState::closed;
}
void FakeDataChannel::setObserver(std::weak_ptr<DataChannelObserver> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}
std::shared_ptr<DataChannelObserver> FakeDataChannel::observer() const {
  std::lock_guard lock(mutex_);
  return observer_.lock();
}
void FakeDataChannel::setState(DataChannelState state) {
  {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  if (auto o = observer()) o->onStateChange(state);
}
void FakeDataChannel::receive(const std::string& bytes, bool binary) {
  if (auto o = observer()) o->onMessage(bytes, binary);
}
void FakeDataChannel::setBufferedAmount(uint64_t amount) {
  std::lock_guard lock(mutex_);
  buffered_ = amount;
}
std::vector<FakeDataChannel::Sent> FakeDataChannel::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}
bool FakeDataChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}
bool FakeDataChannel::hasObserver() const { return observer() != nullptr; }

// ---- record ----

std::shared_ptr<FakeVideoSender> FakePeerRecord::sender(const std::string& trackId) {
  std::lock_guard lock(mutex);
  for (auto& s : senders) {
    if (s->trackId == trackId) return s;
  }
  return nullptr;
}

std::shared_ptr<FakeDataChannel> FakePeerRecord::channel(const std::string& label) {
  std::lock_guard lock(mutex);
  for (auto& c : channels) {
    if (c->label() == label) return c;
  }
  return nullptr;
}

// ---- connection ----

FakePeerConnection::~FakePeerConnection() {
  std::lock_guard lock(record_->mutex);
  record_->destroyed = true;
}

void FakePeerConnection::setObserver(std::weak_ptr<PeerConnectionObserver> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
  if (observer_.expired()) {
    std::lock_guard recordLock(record_->mutex);
    record_->observerCleared = true;
  }
}

std::shared_ptr<VideoSender> FakePeerConnection::addVideoTrack(const std::string& trackId, const std::string& streamId) {
  if (script_.refuseTracks) return nullptr;
  auto sender = std::make_shared<FakeVideoSender>(trackId, streamId);
  sender->setCodecs(script_.codecs);
  std::lock_guard lock(record_->mutex);
  record_->senders.push_back(sender);
  return sender;
}

std::shared_ptr<DataChannel> FakePeerConnection::createDataChannel(const std::string& label,
                                                                   const DataChannelOptions& options) {
  if (script_.refusedChannels.count(label)) return nullptr;
  auto channel = std::make_shared<FakeDataChannel>(label, options);
  std::lock_guard lock(record_->mutex);
  record_->channels.push_back(channel);
  return channel;
}

void FakePeerConnection::createOffer(std::function<void(Expected<std::string>)> done) {
  if (script_.offerError) {
    done(unexpected(*script_.offerError));
  } else if (script_.offerSdp) {
    done(*script_.offerSdp);
  } else {
    done(unexpected(noOfferError));
  }
}

namespace {
Expected<void> result(const std::optional<std::string>& error) {
  if (error) return unexpected(*error);
  return {};
}
}  // namespace

void FakePeerConnection::setLocalDescription(const std::string& type, const std::string& sdp, PeerCompletion done) {
  {
    std::lock_guard lock(record_->mutex);
    record_->localDescriptions.emplace_back(type, sdp);
  }
  done(result(script_.localError));
}

void FakePeerConnection::setRemoteDescription(const std::string& type, const std::string& sdp, PeerCompletion done) {
  {
    std::lock_guard lock(record_->mutex);
    record_->remoteDescriptions.emplace_back(type, sdp);
  }
  done(result(script_.remoteError));
}

void FakePeerConnection::addIceCandidate(const std::string& candidate, int sdpMLineIndex,
                                         const std::optional<std::string>& sdpMid) {
  std::lock_guard lock(record_->mutex);
  record_->candidates.push_back({candidate, sdpMLineIndex, sdpMid});
}

void FakePeerConnection::getStats(std::function<void(std::vector<StatsEntry>)> done) {
  std::vector<StatsEntry> stats;
  bool held;
  {
    std::lock_guard lock(mutex_);
    stats = script_.stats;
    held = holdStats_;
    if (held) heldStats_.push_back(done);
  }
  {
    std::lock_guard lock(record_->mutex);
    ++record_->statsRequests;
  }
  if (!held) done(std::move(stats));
}

void FakePeerConnection::holdStats(bool hold) {
  std::lock_guard lock(mutex_);
  holdStats_ = hold;
}

size_t FakePeerConnection::answerHeldStats() {
  std::vector<std::function<void(std::vector<StatsEntry>)>> waiting;
  std::vector<StatsEntry> stats;
  {
    std::lock_guard lock(mutex_);
    waiting.swap(heldStats_);
    stats = script_.stats;
  }
  for (auto& done : waiting) done(stats);
  return waiting.size();
}

void FakePeerConnection::close() {
  std::lock_guard lock(record_->mutex);
  record_->closed = true;
}

std::shared_ptr<PeerConnectionObserver> FakePeerConnection::observer() const {
  std::lock_guard lock(mutex_);
  return observer_.lock();
}

void FakePeerConnection::setStats(std::vector<StatsEntry> stats) {
  std::lock_guard lock(mutex_);
  script_.stats = std::move(stats);
}

// ---- factory ----

std::unique_ptr<PeerConnection> FakePeerConnectionFactory::make(const PeerConnectionConfig& config) {
  ++made;
  if (refuse) return nullptr;
  record = std::make_shared<FakePeerRecord>();
  auto pc = std::make_unique<FakePeerConnection>(record, script, config);
  connection = pc.get();
  return pc;
}

}  // namespace tessaly::test
