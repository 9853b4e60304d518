// Construction, the run loop and the closing of a share.
#include "TessalyCore/Signal/FirebaseSignalClient.h"

#include <algorithm>
#include <vector>

#include "TessalyCore/Support/DeviceIdentity.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

using namespace std::chrono_literals;

std::string FirebaseSignalClient::FirebaseError::errorDescription() const {
  switch (kind_) {
    case Kind::http: return "HTTP " + std::to_string(status_);
    case Kind::signIn:
    case Kind::credentialsRevoked:
    case Kind::cancelled: return text_;
    case Kind::badResponse: return "an unexpected reply";
  }
  return text_;
}

const char* toString(FirebaseSignalClient::Mode mode) {
  return mode == FirebaseSignalClient::Mode::mac ? "mac" : "support";
}

FirebaseSignalClient::FirebaseSignalClient(Dispatcher& dispatcher, FirebaseConfig config, std::string deviceId,
                                           std::string name, Mode mode, std::string platform, std::string version,
                                           std::shared_ptr<SecretStoring> secrets, std::shared_ptr<HttpClient> http,
                                           NextID nextID)
    : main_(dispatcher.main()),
      global_(dispatcher.global()),
      clock_(dispatcher.wallClock()),
      config_(std::move(config)),
      deviceId_(std::move(deviceId)),
      name_(std::move(name)),
      platform_(std::move(platform)),
      version_(std::move(version)),
      mode_(mode),
      http_(http ? std::move(http) : makeSystemHttpClient()),
      nextID_(std::move(nextID)) {
  if (secrets) credentials_.emplace(std::move(secrets));
  identityDirectory_ = DeviceIdentity::defaultDirectory();
  toldDeviceId_ = deviceId_;
  if (!nextID_) {
    nextID_ = [directory = identityDirectory_](const std::string& refused) {
      return DeviceIdentity::nextID(refused, directory);
    };
  }
}

FirebaseSignalClient::~FirebaseSignalClient() {
  stream_.cancel();
  runRequest_.cancel();
  runTimer_.cancel();
  heartbeat_.cancel();
}

void FirebaseSignalClient::publishSignIn() {
  std::lock_guard lock(signInView_->lock);
  signInView_->idToken = idToken_;
  signInView_->uid = uid_;
}

std::shared_ptr<RelayServers> FirebaseSignalClient::builtRelayList() const {
  std::lock_guard lock(relayLock_);
  return relayServers_;
}

std::shared_ptr<RelayServers> FirebaseSignalClient::relayList() {
  std::lock_guard lock(relayLock_);
  if (!relayServers_) {
    // The list outlives nothing: once the client is gone its token and uid are empty.
    std::weak_ptr<SignInView> view = signInView_;
    auto read = [view](std::string SignInView::*field) {
      return [view, field] {
        auto v = view.lock();
        if (!v) return std::string();
        std::lock_guard lock(v->lock);
        return (*v).*field;
      };
    };
    WallClock* clock = &clock_;
    relayServers_ = RelayServers::make(RelayServers::base(config_.pageDomain()), read(&SignInView::idToken),
                                       read(&SignInView::uid), http_, global_, [clock] { return clock->nowMs(); });
  }
  return relayServers_;
}

void FirebaseSignalClient::relayIceServers(std::vector<IceServerConfig> fallback, RelayDone done) {
  auto self = shared_from_this();
  global_.post([self, fallback = std::move(fallback), done = std::move(done)]() mutable {
    self->relayList()->get(std::move(fallback), false, [self, done](RelayServers::Result result) {
      if (done) self->main_.post([done, result] { done(result); });
    });
  });
}

void FirebaseSignalClient::warmRelay(std::vector<IceServerConfig> fallback, RelayDone done) {
  auto self = shared_from_this();
  global_.post([self, fallback = std::move(fallback), done = std::move(done)]() mutable {
    self->relayList()->warm(std::move(fallback), [self, done](RelayServers::Result result) {
      if (done) self->main_.post([done, result] { done(result); });
    });
  });
}

std::optional<std::vector<IceServerConfig>> FirebaseSignalClient::cachedRelayServers() const {
  auto list = builtRelayList();
  return list ? list->cachedServers() : std::nullopt;
}

std::optional<std::string> FirebaseSignalClient::relaySeedJSON() const {
  auto list = builtRelayList();
  return list ? list->seedJSON() : std::nullopt;
}

void FirebaseSignalClient::emitState(SignalClient::State state) {
  if (auto callback = onState_) callback(state);
}

void FirebaseSignalClient::emitMessage(const SignalMessage& message) {
  if (auto callback = onMessage_) callback(message);
}

std::string FirebaseSignalClient::sessionPath(const std::string& session, const std::string& subPath) const {
  std::string path = std::string(mode_ == Mode::support ? "shareSessions" : "sessions") + "/" + deviceId_ + "/" + session;
  if (!subPath.empty()) path += "/" + subPath;
  return path;
}

void FirebaseSignalClient::start() {
  main_.post([self = shared_from_this()] { self->startNow(); });
}

void FirebaseSignalClient::stop() {
  main_.post([self = shared_from_this()] { self->stopNow(); });
}

void FirebaseSignalClient::startNow() {
  if (running_) return;
  running_ = true;
  ++runId_;
  backoff_ = 1s;
  main_.post([self = shared_from_this(), run = runId_] { self->cycle(run); });
}

void FirebaseSignalClient::stopNow() {
  running_ = false;
  ++runId_;  // every continuation of the old run now does nothing
  runRequest_.cancel();
  runTimer_.cancel();
  stream_.cancel();
  heartbeat_.cancel();
  emitState(SignalClient::State::offline);
}

void FirebaseSignalClient::close(std::function<void()> done) {
  stopNow();
  auto finish = [this, self = shared_from_this(), done] {
    if (done) main_.post(done);
  };
  if (mode_ != Mode::support || idToken_.empty()) {
    finish();
    return;
  }
  write("DELETE", "shareSessions/" + deviceId_, std::nullopt,
        [this, self = shared_from_this(), finish](std::optional<Failure>, std::optional<json::Value>) {
          write("DELETE", "shares/" + deviceId_, std::nullopt,
                [finish](std::optional<Failure>, std::optional<json::Value>) { finish(); });
        });
}

void FirebaseSignalClient::cycle(uint64_t run) {
  if (!live(run)) return;
  emitState(SignalClient::State::connecting);
  auto self = shared_from_this();
  signIn(run, [this, self, run](std::optional<Failure> failure) {
    if (!live(run)) return;
    if (failure) return failCycle(run, *failure);
    claimOwnership(run, [this, self, run](std::optional<Failure> failure) {
      if (!live(run)) return;
      if (failure) return failCycle(run, *failure);
      announce(run, [this, self, run](std::optional<Failure> failure) {
        if (!live(run)) return;
        if (failure) return failCycle(run, *failure);
        watch(run, [this, self, run](std::optional<Failure> failure) {
          if (!live(run)) return;
          if (failure) return failCycle(run, *failure);
          endCycle(run, 1s);  // the stream ended in an orderly way
        });
      });
    });
  });
}

void FirebaseSignalClient::failCycle(uint64_t run, const Failure& failure) {
  if (failure.error && failure.error->kind() == FirebaseError::Kind::credentialsRevoked) {
    Log::error("Firebase relay: the saved setup code was refused (" + failure.error->text() +
               "); using the built-in connection instead");
    running_ = false;
    ++runId_;
    heartbeat_.cancel();
    emitState(SignalClient::State::offline);
    if (auto callback = onCredentialsRevoked_) callback();
    return;
  }
  Log::error("Firebase relay: " + failure.description());
  endCycle(run, backoff_);
}

void FirebaseSignalClient::endCycle(uint64_t run, Duration delay) {
  stream_.cancel();
  heartbeat_.cancel();
  std::vector<std::string> sessions(activeSessions_.begin(), activeSessions_.end());  // ascending
  for (const auto& session : sessions) {
    activeSessions_.erase(session);
    SignalMessage left("peer-left");
    left.session = session;
    emitMessage(left);
  }
  emitState(SignalClient::State::offline);
  if (!live(run)) return;
  runTimer_ = main_.postAfter(delay, [self = shared_from_this(), run, delay] {
    if (!self->live(run)) return;
    self->backoff_ = std::min<Duration>(delay * 2, 30s);
    self->cycle(run);
  });
}

}  // namespace tessaly
