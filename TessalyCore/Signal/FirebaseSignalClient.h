#pragma once
// The signalling channel over a Firebase Realtime Database.
//
// Each connection cycle signs in (password of a setup code, or an anonymous
// account kept as a refresh token), makes the host visible, watches the
// host's session tree and turns the viewers' records into SignalMessage
// values; the host's own messages go back as database writes on one
// first-in-first-out chain.
//
// Threads: every field belongs to the main queue. The public operations may
// only be called there; start(), stop(), send() and the token calls only
// schedule work on it. Callbacks are made on the main queue.
//
// Lifetime: build it with std::make_shared. A running client (and any
// pending chained write or delayed removal) keeps itself alive until it is
// stopped and its writes are done.
//
// Secrets: the ID token travels as the "auth" query item of every database
// URL. No URL with its query, token, password or setup code ever reaches a
// log line or an error text.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "TessalyCore/Platform/HttpClient.h"
#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Signal/AnonymousCredentialStore.h"
#include "TessalyCore/Signal/FirebaseConfig.h"
#include "TessalyCore/Signal/SessionWatcher.h"
#include "TessalyCore/Signal/SignalTransport.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/Support/WallClock.h"

namespace tessaly {

struct FirebaseSignalClientProbe;

class FirebaseSignalClient final : public SignalTransport, public std::enable_shared_from_this<FirebaseSignalClient> {
 public:
  enum class Mode { mac, support };

  class FirebaseError {
   public:
    enum class Kind { http, signIn, credentialsRevoked, cancelled, badResponse };

    static FirebaseError http(int status, std::string text) { return {Kind::http, status, std::move(text)}; }
    static FirebaseError signIn(std::string message) { return {Kind::signIn, 0, std::move(message)}; }
    static FirebaseError credentialsRevoked(std::string message) {
      return {Kind::credentialsRevoked, 0, std::move(message)};
    }
    static FirebaseError cancelled(std::string message) { return {Kind::cancelled, 0, std::move(message)}; }
    static FirebaseError badResponse() { return {Kind::badResponse, 0, {}}; }

    Kind kind() const { return kind_; }
    int status() const { return status_; }        // http only
    const std::string& text() const { return text_; }  // http: the reply's first 200 bytes; others: the message
    // "HTTP <status>", the message, or "an unexpected reply".
    std::string errorDescription() const;

    bool operator==(const FirebaseError&) const = default;

   private:
    FirebaseError(Kind kind, int status, std::string text) : kind_(kind), status_(status), text_(std::move(text)) {}
    Kind kind_;
    int status_;
    std::string text_;
  };

  // Why a database call, a sign-in or a step of a cycle failed: one of the
  // client's own errors, or the text of a transport (or ID source) failure.
  struct Failure {
    std::optional<FirebaseError> error;
    std::string text;

    static Failure of(FirebaseError e) { return Failure{std::move(e), {}}; }
    static Failure transport(std::string text) { return Failure{std::nullopt, std::move(text)}; }
    std::string description() const { return error ? error->errorDescription() : text; }
  };

  // An account-link record.
  struct LinkRecord {
    std::string email;
    std::string token;
    bool operator==(const LinkRecord&) const = default;
  };

  // Gives the next device ID after a refused one; throws std::exception
  // when it cannot. By default the device identity files' next ID.
  using NextID = std::function<std::string(const std::string& refused)>;

  // `secrets`: where the anonymous account is kept (none: memory only).
  // `http`: the HTTP client (none: the system's).
  FirebaseSignalClient(Dispatcher& dispatcher, FirebaseConfig config, std::string deviceId, std::string name,
                       Mode mode, std::string platform, std::string version, std::shared_ptr<SecretStoring> secrets,
                       std::shared_ptr<HttpClient> http, NextID nextID);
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

  // Told the new device ID when the ownership claim replaced it.
  void setOnIdentityChanged(std::function<void(const std::string&)> callback) {
    onIdentityChanged_ = std::move(callback);
  }
  // Told that the saved password sign-in was refused for good.
  void setOnCredentialsRevoked(std::function<void()> callback) { onCredentialsRevoked_ = std::move(callback); }

  // Stops at once; in support mode, once signed in, then deletes the share's
  // session records and the share (directly, not on the chain; failures are
  // ignored). `done` runs on the main queue when that is finished.
  void close(std::function<void()> done);

  const std::string& deviceId() const { return deviceId_; }
  Mode mode() const { return mode_; }
  const FirebaseConfig& config() const { return config_; }

  // The database path of a session record ("sessions" in mac mode,
  // "shareSessions" in support mode); an empty sub-path names the record.
  std::string sessionPath(const std::string& session, const std::string& subPath) const;

  // Whether chained writes are queued or under way.
  bool writesPending() const { return chainRunning_ || !chain_.empty(); }

 private:
  friend struct FirebaseSignalClientProbe;

  using Done = std::function<void(std::optional<Failure>)>;
  using WriteDone = std::function<void(std::optional<Failure>, std::optional<json::Value>)>;
  using ChainWork = std::function<void(Done)>;

  bool live(uint64_t run) const { return running_ && run == runId_; }
  void emitState(SignalClient::State state);
  void emitMessage(const SignalMessage& message);

  // Run loop
  void startNow();
  void stopNow();
  void cycle(uint64_t run);
  void failCycle(uint64_t run, const Failure& failure);
  void endCycle(uint64_t run, Duration delay);

  // Sign-in
  void signIn(uint64_t run, Done done);
  void passwordSignIn(uint64_t run, Done done);
  void signInAnonymously(uint64_t run, Done done);
  void anonymousRequest(uint64_t run, bool refreshing, Done done);
  std::string signInURL(const std::string& call) const;
  std::string tokenURL() const;

  // Device-ID claim and host records
  void claimOwnership(uint64_t run, Done done);
  void claim(uint64_t run, int replaced, Done done);
  void announce(uint64_t run, Done done);
  void announceSupport(uint64_t run, Done done);
  void cleanUpRetiredID(uint64_t run, Done done);
  // Runs the steps one after another while the run lasts; stops at the first failure.
  void inOrder(uint64_t run, std::vector<std::function<void(Done)>> steps, Done done);
  TaskHandle runWrite(uint64_t run, const std::string& method, const std::string& path,
                      std::optional<json::Value> body, WriteDone done);

  // Session stream and admission
  void watch(uint64_t run, Done done);
  void startHeartbeat();
  void beat(std::shared_ptr<std::atomic<bool>> stopped);
  void handle(const std::vector<SessionAction>& actions);

  // Relay list
  std::shared_ptr<RelayServers> relayList();
  std::shared_ptr<RelayServers> builtRelayList() const;
  void publishSignIn();

  // Writes
  TaskHandle write(const std::string& method, const std::string& path, std::optional<json::Value> body,
                   WriteDone done);
  void enqueue(ChainWork work);
  void runChain();
  ChainWork writeWork(std::string method, std::string path, std::optional<json::Value> body);
  void sendNow(const SignalMessage& message);
  static json::Value body(const SignalMessage& message);
  void remove(const std::string& session, std::chrono::seconds after);
  double serverNowMs() const;

  Executor& main_;
  Executor& global_;
  WallClock& clock_;
  StateCallback onState_;
  MessageCallback onMessage_;
  std::function<void(const std::string&)> onIdentityChanged_;
  std::function<void()> onCredentialsRevoked_;
  const FirebaseConfig config_;
  std::string deviceId_;
  const std::string name_;
  const std::string platform_;
  const std::string version_;
  const Mode mode_;
  std::string refreshToken_;
  std::string uid_;
  std::shared_ptr<HttpClient> http_;
  std::optional<AnonymousCredentialStore> credentials_;
  NextID nextID_;

  bool running_ = false;
  uint64_t runId_ = 0;        // the current run of the loop; raised by start and stop
  Duration backoff_ = std::chrono::seconds(1);
  TaskHandle runRequest_;     // the run loop's request under way
  TaskHandle runTimer_;       // the run loop's wait between cycles
  TaskHandle heartbeat_;

  std::deque<ChainWork> chain_;
  bool chainRunning_ = false;

  std::string idToken_;
  double serverOffsetMs_ = 0;
  std::set<std::string> activeSessions_;
  SessionWatcher watcher_;
  TaskHandle stream_;                         // the session stream under way
  std::filesystem::path identityDirectory_;   // where the device-ID files lie
  std::string toldDeviceId_;                  // the device ID the owner knows

  // The sign-in as the relay list reads it from the global queue.
  struct SignInView {
    std::mutex lock;
    std::string idToken;
    std::string uid;
  };
  const std::shared_ptr<SignInView> signInView_ = std::make_shared<SignInView>();
  mutable std::mutex relayLock_;               // guards relayServers_
  std::shared_ptr<RelayServers> relayServers_;
};

const char* toString(FirebaseSignalClient::Mode mode);

}  // namespace tessaly
