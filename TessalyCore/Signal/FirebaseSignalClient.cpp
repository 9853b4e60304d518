// The run loop, the outgoing messages, capability tokens, the relay list and
// the closing of a share.
#include "TessalyCore/Signal/FirebaseSignalClient.h"

#include <algorithm>
#include <regex>
#include <vector>

#include "TessalyCore/Security/AuthProof.h"
#include "TessalyCore/Support/Base64URL.h"
#include "TessalyCore/Security/DeviceIdentity.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

using namespace std::chrono_literals;

namespace {

std::string randomToken() { return Base64URL::encode(AuthProof::randomBytes(32)); }

std::string sessionTree(FirebaseMode mode, const std::string& deviceId) {
  return std::string(mode == FirebaseMode::support ? "shareSessions" : "sessions") + "/" + deviceId;
}

HostRecords::Parts recordParts(std::shared_ptr<FirebaseDatabase> database, std::shared_ptr<ServerClock> clock,
                               std::shared_ptr<const FirebaseSignIn> signIn,
                               const FirebaseSignalClient::Dependencies& dependencies,
                               std::function<void(const std::string&)> identityChanged) {
  auto directory = dependencies.identityDirectory.empty() ? DeviceIdentity::defaultDirectory()
                                                          : dependencies.identityDirectory;
  auto nextID = dependencies.nextID;
  if (!nextID) {
    nextID = [directory, machine = DeviceIdentity::machineID(dependencies.hardwareUUID)](const std::string& refused) {
      return DeviceIdentity::nextID(refused, directory, machine);
    };
  }
  return {std::move(database), std::move(clock), [signIn = std::move(signIn)] { return signIn->uid(); },
          std::move(nextID), directory, std::move(identityChanged)};
}

}  // namespace

FirebaseSignalClient::FirebaseSignalClient(Dispatcher& dispatcher, Settings settings, Dependencies dependencies,
                                           Handlers handlers)
    : main_(dispatcher.main()),
      global_(dispatcher.global()),
      wallClock_(dispatcher.wallClock()),
      config_(settings.config),
      mode_(settings.mode),
      handlers_(std::move(handlers)),
      http_(dependencies.http),
      clock_(std::make_shared<ServerClock>(dispatcher.wallClock())),
      signIn_(std::make_shared<FirebaseSignIn>(main_, config_, mode_, http_, dependencies.secrets)),
      database_(std::make_shared<FirebaseDatabase>(main_, config_, http_,
                                                   [signIn = signIn_] { return signIn->idToken(); })),
      chain_(std::make_shared<WriteChain>(main_)),
      records_(std::make_shared<HostRecords>(
          HostRecords::Host{mode_, settings.deviceId, settings.name, settings.platform, settings.version,
                            config_.usesAnonymousSignIn()},
          recordParts(database_, clock_, signIn_, dependencies, handlers_.identityChanged))),
      stream_(std::make_shared<SessionStream>(main_, http_)),
      admission_({mode_, chain_, database_, clock_, [records = records_] { return records->deviceId(); },
                  [this](const SignalMessage& message) { emitMessage(message); }}),
      collections_(std::make_shared<DatabaseRecords>(mode_, database_,
                                                     [records = records_] { return records->deviceId(); })),
      links_(std::make_shared<AccountLinks>(database_, clock_, [records = records_] { return records->deviceId(); })) {}

FirebaseSignalClient::~FirebaseSignalClient() {
  signIn_->cancel();
  records_->cancel();
  records_->stopHeartbeat();
  stream_->cancel();
  runTimer_.cancel();
}

void FirebaseSignalClient::emitState(SignalClient::State state) {
  if (auto callback = onState_) callback(state);
}

void FirebaseSignalClient::emitMessage(const SignalMessage& message) {
  if (auto callback = onMessage_) callback(message);
}

// ---- Run loop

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
  signIn_->cancel();
  records_->cancel();
  records_->stopHeartbeat();
  stream_->cancel();
  runTimer_.cancel();
  emitState(SignalClient::State::offline);
}

void FirebaseSignalClient::close(std::function<void()> done) {
  stopNow();
  auto finish = [this, self = shared_from_this(), done] {
    if (done) main_.post(done);
  };
  if (mode_ != Mode::support || signIn_->idToken().empty()) return finish();
  const std::string code = deviceId();
  database_->call("DELETE", "shareSessions/" + code, std::nullopt,
                  [database = database_, code, finish](std::optional<FirebaseFailure>, std::optional<json::Value>) {
                    database->call("DELETE", "shares/" + code, std::nullopt,
                                   [finish](std::optional<FirebaseFailure>, std::optional<json::Value>) { finish(); });
                  });
}

void FirebaseSignalClient::cycle(uint64_t run) {
  if (!live(run)) return;
  emitState(SignalClient::State::connecting);
  auto self = shared_from_this();
  signIn_->run([this, self, run](std::optional<FirebaseFailure> failure) {
    if (!live(run)) return;
    if (failure) return failCycle(run, *failure);
    records_->claim([this, self, run](std::optional<FirebaseFailure> failure) {
      if (!live(run)) return;
      if (failure) return failCycle(run, *failure);
      records_->announce([this, self, run](std::optional<FirebaseFailure> failure) {
        if (!live(run)) return;
        if (failure) return failCycle(run, *failure);
        admission_.clear();
        if (mode_ == Mode::mac) scheduleAttemptsTrim();
        watch(run);
      });
    });
  });
}

void FirebaseSignalClient::watch(uint64_t run) {
  SessionStream::Handlers handlers;
  handlers.opened = [this] { records_->startHeartbeat(); };
  handlers.ready = [this] {
    emitState(SignalClient::State::ready);
    SignalMessage ready("host-ready");
    ready.iceServers = config_.iceServers;
    emitMessage(ready);
  };
  handlers.actions = [this](const std::vector<SessionAction>& actions) { admission_.apply(actions); };
  stream_->open(database_->url(sessionTree(mode_, deviceId())), std::move(handlers),
                [this, self = shared_from_this(), run](std::optional<FirebaseFailure> failure) {
                  if (!live(run)) return;
                  if (failure) return failCycle(run, *failure);
                  endCycle(run, 1s);  // the stream ended in an orderly way
                });
}

void FirebaseSignalClient::failCycle(uint64_t run, const FirebaseFailure& failure) {
  if (failure.error && failure.error->kind() == FirebaseError::Kind::credentialsRevoked) {
    Log::error("Firebase relay: the saved setup code was refused (" + failure.error->text() +
               "); using the built-in connection instead");
    running_ = false;
    ++runId_;
    records_->stopHeartbeat();
    emitState(SignalClient::State::offline);
    if (auto handler = handlers_.credentialsRevoked) handler();
    return;
  }
  Log::error("Firebase relay: " + failure.description());
  endCycle(run, backoff_);
}

void FirebaseSignalClient::endCycle(uint64_t run, Duration delay) {
  stream_->cancel();
  records_->stopHeartbeat();
  admission_.endAll();
  emitState(SignalClient::State::offline);
  if (!live(run)) return;
  runTimer_ = main_.postAfter(delay, [self = shared_from_this(), run, delay] {
    if (!self->live(run)) return;
    self->backoff_ = std::min<Duration>(delay * 2, 30s);
    self->cycle(run);
  });
}

void FirebaseSignalClient::scheduleAttemptsTrim() {
  if (attemptsTrimScheduled_) return;
  attemptsTrimScheduled_ = true;
  // Not kept with the run loop's timers: stopping the client does not
  // withdraw it.
  main_.postAfter(20s, [self = shared_from_this()] { self->collections_->trimAttempts([] {}); });
}

// ---- Collections and account links

void FirebaseSignalClient::recordHistory(json::Value record, std::function<void()> done) {
  main_.post([self = shared_from_this(), record = std::move(record), done = std::move(done)]() mutable {
    self->collections_->recordHistory(std::move(record), [done] { if (done) done(); });
  });
}

void FirebaseSignalClient::recordUsage(json::Value record, std::function<void()> done) {
  main_.post([self = shared_from_this(), record = std::move(record), done = std::move(done)]() mutable {
    self->collections_->recordUsage(std::move(record), [done] { if (done) done(); });
  });
}

void FirebaseSignalClient::recordLogs(json::Value batch, std::function<void(bool)> done) {
  main_.post([self = shared_from_this(), batch = std::move(batch), done = std::move(done)]() mutable {
    self->collections_->recordLogs(std::move(batch), [done](bool stored) { if (done) done(stored); });
  });
}

void FirebaseSignalClient::trimAttempts(std::function<void()> done) {
  main_.post([self = shared_from_this(), done = std::move(done)] {
    self->collections_->trimAttempts([done] { if (done) done(); });
  });
}

void FirebaseSignalClient::linkOpen(AccountLinks::Opened done) {
  main_.post([self = shared_from_this(), done = std::move(done)] {
    self->links_->open([done](Expected<LinkRequest, FirebaseFailure> result) { if (done) done(std::move(result)); });
  });
}

void FirebaseSignalClient::linkRead(AccountLinks::Read done) {
  main_.post([self = shared_from_this(), done = std::move(done)] {
    self->links_->read([done](Expected<std::optional<LinkRecord>, FirebaseFailure> result) {
      if (done) done(std::move(result));
    });
  });
}

void FirebaseSignalClient::linkClose(bool unlink, FirebaseDone done) {
  main_.post([self = shared_from_this(), unlink, done = std::move(done)] {
    self->links_->close(unlink, [done](std::optional<FirebaseFailure> failure) { if (done) done(std::move(failure)); });
  });
}

// ---- Outgoing messages

void FirebaseSignalClient::write(std::string method, std::string path, std::optional<json::Value> body) {
  chain_->enqueue(database_->chained(std::move(method), std::move(path), std::move(body)));
}

json::Value FirebaseSignalClient::body(const SignalMessage& message) {
  static const char* const kept[] = {"t", "sdp", "nonce", "code", "candidate", "sdpMid", "sdpMLineIndex", "pairing"};
  json::Value encoded;
  try {
    encoded = json::toValue(message);
  } catch (const json::EncodeError&) {
    return json::Value::object();
  }
  if (!encoded.is_object()) return json::Value::object();
  json::Value out = json::Value::object();
  for (const char* key : kept) {
    auto it = encoded.find(key);
    if (it != encoded.end()) out[key] = *it;
  }
  return out;
}

void FirebaseSignalClient::send(const SignalMessage& message) {
  main_.post([self = shared_from_this(), message] { self->sendNow(message); });
}

void FirebaseSignalClient::sendNow(const SignalMessage& message) {
  const auto& t = message.t;
  const std::string hostPath = "hosts/" + deviceId();
  if (t == "offer" || t == "ice" || t == "notice" || t == "error") {
    if (message.session) admission_.post(*message.session, body(message));
  } else if (t == "drop-viewer") {
    if (message.session) admission_.drop(*message.session);
  } else if (t == "pairing-open") {
    if (mode_ != Mode::mac) return;
    double window = message.seconds ? static_cast<double>(std::clamp<int64_t>(*message.seconds, 1, 300)) * 1000 : 120000;
    write("PUT", hostPath + "/pairingUntil", json::Value(clock_->nowMs() + window));
  } else if (t == "pairing-closed") {
    if (mode_ != Mode::mac) return;
    write("DELETE", hostPath + "/pairingUntil");
  } else if (t == "guest-open") {
    double window = message.seconds ? static_cast<double>(std::clamp<int64_t>(*message.seconds, 1, 900)) * 1000 : 600000;
    json::Value until(clock_->nowMs() + window);
    if (mode_ == Mode::mac) {
      write("PUT", hostPath + "/guestUntil", until);
    } else {
      write("PUT", "shares/" + deviceId() + "/until", until);
    }
  } else if (t == "guest-closed") {
    if (mode_ == Mode::mac) {
      write("DELETE", hostPath + "/guestUntil");
    } else {
      write("PUT", "shares/" + deviceId() + "/until", json::Value(clock_->nowMs() - 1000));
    }
  }
}

std::optional<std::string> FirebaseSignalClient::mintViewerToken(const std::string&) {
  auto token = randomToken();
  main_.post([self = shared_from_this(), token] {
    self->write("PUT", "hosts/" + self->deviceId() + "/caps/" + token, json::Value(true));
  });
  return token;
}

void FirebaseSignalClient::revokeViewerToken(const std::string& token) {
  static const std::regex shape("^[A-Za-z0-9_-]{20,64}$");
  if (!std::regex_match(token, shape)) return;
  main_.post([self = shared_from_this(), token] { self->write("DELETE", "hosts/" + self->deviceId() + "/caps/" + token); });
}

// ---- Relay list

std::shared_ptr<RelayServers> FirebaseSignalClient::builtRelayList() const {
  std::lock_guard lock(relayLock_);
  return relayServers_;
}

std::shared_ptr<RelayServers> FirebaseSignalClient::relayList() {
  std::lock_guard lock(relayLock_);
  if (!relayServers_) {
    // The readers answer "" once the sign-in is gone.
    WallClock* clock = &wallClock_;
    relayServers_ = RelayServers::make(RelayServers::base(config_.pageDomain()), signIn_->idTokenReader(),
                                       signIn_->uidReader(), http_, global_,
                                       [clock] { return clock->nowMs(); });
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

}  // namespace tessaly
