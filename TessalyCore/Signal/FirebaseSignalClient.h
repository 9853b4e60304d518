#pragma once
// The signalling channel over a Firebase Realtime Database.
//
// Each connection cycle signs in (the password of a setup code, or an
// anonymous account kept as a refresh token), makes the host visible, watches
// the host's session tree and turns the viewers' records into SignalMessage
// values; the host's own messages go back as database writes on one
// first-in-first-out chain. Failed cycles are retried after 1, 2, 4 ... 30 s;
// a stream that ended in an orderly way after 1 s.
//
// It is put together from pieces that each keep their own state:
// FirebaseSignIn (the account and its tokens), FirebaseDatabase (the REST
// calls), WriteChain (the writes nobody waits for), ServerClock, HostRecords
// (the claim of the device ID, the host's records and their heartbeat),
// SessionStream (the session tree as events), SessionAdmission (the
// admitted viewer sessions), DatabaseRecords (the history, usage, log and
// attempt collections) and AccountLinks (the account-link records). This
// class runs the cycle and maps outgoing messages to writes.
//
// A mac-mode client trims the sign-in attempts once, 20 s after its first
// cycle published the host's records; that timer holds the client and is
// not withdrawn by stop().
//
// Threads: everything belongs to the main queue. The public operations may
// only be called there; start(), stop(), send() and the token calls only
// schedule work on it. Callbacks and handlers are called on the main queue.
//
// Lifetime: build it with std::make_shared. A running client keeps itself
// alive until it is stopped; pending chained writes and delayed removals are
// still made after that.
//
// Secrets: the ID token travels as the "auth" query item of every database
// URL. No URL with its query, token, password or setup code ever reaches a
// log line or an error text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "TessalyCore/Platform/HardwareUUIDSource.h"
#include "TessalyCore/Platform/HttpClient.h"
#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Security/SecretStoring.h"
#include "TessalyCore/Signal/AccountLinks.h"
#include "TessalyCore/Signal/DatabaseRecords.h"
#include "TessalyCore/Signal/FirebaseConfig.h"
#include "TessalyCore/Signal/FirebaseDatabase.h"
#include "TessalyCore/Signal/FirebaseError.h"
#include "TessalyCore/Signal/FirebaseFailure.h"
#include "TessalyCore/Signal/FirebaseMode.h"
#include "TessalyCore/Signal/FirebaseSignIn.h"
#include "TessalyCore/Signal/HostRecords.h"
#include "TessalyCore/Signal/ServerClock.h"
#include "TessalyCore/Signal/SessionAdmission.h"
#include "TessalyCore/Signal/SessionStream.h"
#include "TessalyCore/Signal/SignalTransport.h"
#include "TessalyCore/Signal/WriteChain.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class FirebaseSignalClient final : public SignalTransport, public std::enable_shared_from_this<FirebaseSignalClient> {
 public:
  using Mode = FirebaseMode;
  using FirebaseError = tessaly::FirebaseError;
  using Failure = FirebaseFailure;
  using NextID = HostRecords::NextID;

  using LinkRecord = tessaly::LinkRecord;
  using LinkRequest = AccountLinks::Request;

  // Who the host is on the database.
  struct Settings {
    FirebaseConfig config;
    std::string deviceId;  // in support mode the support code
    std::string name;      // "" when the computer has none
    Mode mode = Mode::mac;
    std::string platform;  // the platform word of the directory record
    std::string version;   // the application's version, "" for none
  };
  // What it works with; a member left out takes its default.
  struct Dependencies {
    std::shared_ptr<HttpClient> http = nullptr;        // required: makeSystemHttpClient() or a fake
    std::shared_ptr<SecretStoring> secrets = nullptr;  // where the anonymous account is kept; none: memory only
    NextID nextID = nullptr;                           // none: the device-identity files' next ID
    // The machine's identifier the files' next ID is derived from; none: random.
    std::shared_ptr<HardwareUUIDSource> hardwareUUID = nullptr;
    std::filesystem::path identityDirectory = {};      // empty: DeviceIdentity::defaultDirectory()
  };
  // The owner's handlers, called on the main queue.
  struct Handlers {
    std::function<void(const std::string&)> identityChanged = nullptr;  // the claim replaced the device ID
    std::function<void()> credentialsRevoked = nullptr;                 // the saved password was refused for good
  };

  FirebaseSignalClient(Dispatcher& dispatcher, Settings settings, Dependencies dependencies, Handlers handlers);
  FirebaseSignalClient(Dispatcher& dispatcher, Settings settings, Dependencies dependencies)
      : FirebaseSignalClient(dispatcher, std::move(settings), std::move(dependencies), Handlers()) {}
  FirebaseSignalClient(Dispatcher& dispatcher, Settings settings)
      : FirebaseSignalClient(dispatcher, std::move(settings), Dependencies(), Handlers()) {}
  ~FirebaseSignalClient() override;
  FirebaseSignalClient(const FirebaseSignalClient&) = delete;
  FirebaseSignalClient& operator=(const FirebaseSignalClient&) = delete;

  // SignalTransport
  void setOnState(StateCallback callback) override { onState_ = std::move(callback); }
  void setOnMessage(MessageCallback callback) override { onMessage_ = std::move(callback); }
  void start() override;
  void stop() override;
  void send(const SignalMessage& message) override;
  // A fresh random capability token (43 URL-safe characters), registered
  // under the host record on the write chain; the credential is not used.
  std::optional<std::string> mintViewerToken(const std::string& credentialId) override;
  // Removes a token that looks like one of ours; other texts are ignored.
  void revokeViewerToken(const std::string& token) override;
  // The relay list of this client (from the viewer site's web service, for
  // the signed-in account), built on first use. The list's work runs on the
  // global queue; `done` runs on the main queue. Callable from any thread.
  void relayIceServers(std::vector<IceServerConfig> fallback, RelayDone done) override;
  void warmRelay(std::vector<IceServerConfig> fallback, RelayDone done) override;
  std::optional<std::vector<IceServerConfig>> cachedRelayServers() const override;
  std::optional<std::string> relaySeedJSON() const override;

  // Stops at once; in support mode, once signed in, then deletes the share's
  // session records and the share (directly, not on the chain; failures are
  // ignored). `done` runs on the main queue when that is finished.
  void close(std::function<void()> done);

  // The host's collections (DatabaseRecords). Callable from any thread; the
  // work and the completions run on the main queue. Without an ID token
  // nothing is sent (recordLogs answers false).
  void recordHistory(json::Value record, std::function<void()> done = nullptr);
  void recordUsage(json::Value record, std::function<void()> done = nullptr);
  void recordLogs(json::Value batch, std::function<void(bool stored)> done);
  void trimAttempts(std::function<void()> done = nullptr);
  const DatabaseRecords& collections() const { return *collections_; }

  // The account-link records (AccountLinks). Callable from any thread; the
  // completions run on the main queue.
  void linkOpen(AccountLinks::Opened done);
  void linkRead(AccountLinks::Read done);
  void linkClose(bool unlink, FirebaseDone done);

  // The device ID in use; only the claim changes it.
  const std::string& deviceId() const { return records_->deviceId(); }
  Mode mode() const { return mode_; }
  const FirebaseConfig& config() const { return config_; }

  // The database path of a session record ("sessions" in mac mode,
  // "shareSessions" in support mode); an empty sub-path names the record.
  std::string sessionPath(const std::string& session, const std::string& subPath) const {
    return admission_.path(session, subPath);
  }

  // Read-only views of the pieces' state.
  const FirebaseSignIn& account() const { return *signIn_; }
  const ServerClock& serverClock() const { return *clock_; }
  const std::set<std::string>& admittedSessions() const { return admission_.sessions(); }
  // Whether chained writes are queued or under way.
  bool writesPending() const { return chain_->pending(); }

 private:
  bool live(uint64_t run) const { return running_ && run == runId_; }
  void emitState(SignalClient::State state);
  void emitMessage(const SignalMessage& message);

  // Run loop
  void startNow();
  void stopNow();
  void cycle(uint64_t run);
  void watch(uint64_t run);
  void failCycle(uint64_t run, const FirebaseFailure& failure);
  void endCycle(uint64_t run, Duration delay);
  void scheduleAttemptsTrim();

  // Outgoing messages
  void sendNow(const SignalMessage& message);
  void write(std::string method, std::string path, std::optional<json::Value> body = std::nullopt);
  static json::Value body(const SignalMessage& message);

  // Relay list
  std::shared_ptr<RelayServers> relayList();
  std::shared_ptr<RelayServers> builtRelayList() const;

  Executor& main_;
  Executor& global_;
  WallClock& wallClock_;
  const FirebaseConfig config_;
  const Mode mode_;
  Handlers handlers_;
  StateCallback onState_;
  MessageCallback onMessage_;

  const std::shared_ptr<HttpClient> http_;
  const std::shared_ptr<ServerClock> clock_;
  const std::shared_ptr<FirebaseSignIn> signIn_;
  const std::shared_ptr<FirebaseDatabase> database_;
  const std::shared_ptr<WriteChain> chain_;
  const std::shared_ptr<HostRecords> records_;
  const std::shared_ptr<SessionStream> stream_;
  SessionAdmission admission_;
  const std::shared_ptr<DatabaseRecords> collections_;
  const std::shared_ptr<AccountLinks> links_;

  bool running_ = false;
  uint64_t runId_ = 0;  // the current run of the loop; raised by start and stop
  Duration backoff_ = std::chrono::seconds(1);
  TaskHandle runTimer_;  // the run loop's wait between cycles
  bool attemptsTrimScheduled_ = false;  // set by the first cycle that published the records, never cleared

  mutable std::mutex relayLock_;  // guards relayServers_
  std::shared_ptr<RelayServers> relayServers_;
};

}  // namespace tessaly
