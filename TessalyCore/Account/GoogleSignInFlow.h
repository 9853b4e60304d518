#pragma once
// One Google sign-in of an installed application through the user's own
// browser: the authorization-code flow with a loopback redirect and PKCE.
// The flow listens on 127.0.0.1, gives its caller the URL to open, takes the
// browser's redirect, exchanges the code, signs in to the accounts service,
// hands the account to the caller's `then`, answers the browser with a
// result page, and delivers one outcome to every waiter.
//
// Listener, connections, replies and the outcome live on the flow's own
// serial queue; `then`, `started` and every waiter's completion run on the
// executor the caller names. The time-out (from the moment the flow
// listens) and stop() end the flow with Failure::cancelled at once; an
// exchange under way still runs to its end: `then` still runs and the
// browser still gets its page. No code, verifier, state or token reaches a
// log line.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Account/GoogleSignIn.h"
#include "TessalyCore/Platform/LoopbackListener.h"
#include "TessalyCore/Support/WallClock.h"

namespace tessaly {

class GoogleSignInFlow : public std::enable_shared_from_this<GoogleSignInFlow> {
 public:
  static constexpr const char* queueLabel = "tessaly.google-sign-in";
  static constexpr const char* notWaitingText =
      "This is not the sign-in Pellora is waiting for. Go back to the app and press Sign in again.";

  struct Options {
    GoogleDesktopClient client;
    std::string apiKey;                      // the accounts service's web API key
    Url authBase;                            // the Identity Toolkit base
    GoogleEndpoints endpoints;               // Google's endpoints and provider id
    std::optional<std::string> loginHint;    // an address to suggest to Google
    Duration timeout = GoogleSignIn::timeout;
  };

  // The caller's work with the signed-in account, on the caller's executor;
  // it calls `done` (on any thread) with nothing or its failure. It runs
  // before the browser is answered.
  using Then = std::function<void(const GoogleSignIn::SignedIn&, std::function<void(GoogleSignIn::Outcome<void>)> done)>;
  using Started = std::function<void(GoogleSignIn::Outcome<std::shared_ptr<GoogleSignInFlow>>)>;
  using Waited = std::function<void(GoogleSignIn::Outcome<GoogleSignIn::SignedIn>)>;

  struct Services {
    Dispatcher& dispatcher;                   // makes the flow's queue
    std::shared_ptr<LoopbackNetwork> network; // the redirect listener
    std::shared_ptr<HttpClient> fetch;        // every outgoing request
    const WallClock& now;                     // the time of the user record
  };

  // Starts listening; `started` runs on `caller` with the running flow once
  // it listens and its url is made, or with the listener's error
  // (Failure::cancelled when stop() came first).
  static void start(Options options, Then then, Services services, Executor& caller, Started started);

  // The Google authorization URL for the browser; the flow never opens it.
  const std::string& url() const { return url_; }
  uint16_t port() const { return port_.load(); }

  // `done` runs on `caller` with the flow's outcome: at once once it has
  // ended, else when it ends. Any number of waiters, in the order they came.
  void wait(Executor& caller, Waited done);
  // Ends the flow with Failure::cancelled; nothing once it has ended.
  void stop();

  GoogleSignInFlow(Options options, Then then, Services services);

 private:
  void listen(Executor& caller, Started started);
  void answerStart(GoogleSignIn::Outcome<std::shared_ptr<GoogleSignInFlow>> outcome);
  void accept(std::shared_ptr<LoopbackConnection> connection);
  void read(std::shared_ptr<LoopbackConnection> connection, std::shared_ptr<std::string> buffer);
  void handle(const std::string& target, const std::shared_ptr<LoopbackConnection>& connection);
  void runExchange(std::string code, std::shared_ptr<LoopbackConnection> connection);
  void endExchange(GoogleSignIn::Outcome<GoogleSignIn::SignedIn> outcome, std::shared_ptr<LoopbackConnection> connection);
  static void reply(LoopbackConnection& connection, std::string_view status, bool ok, std::string_view text);
  void finish(GoogleSignIn::Outcome<GoogleSignIn::SignedIn> outcome);

  const Options options_;
  const Then then_;
  const std::shared_ptr<HttpClient> fetch_;
  const WallClock& now_;
  const std::string state_;
  const GoogleSignIn::Pkce pkce_;
  const std::shared_ptr<Executor> queue_;
  const std::shared_ptr<LoopbackNetwork> network_;
  std::atomic<uint16_t> port_{0};
  std::string url_;  // set once, before `started` runs
  // On the queue only:
  std::shared_ptr<LoopbackListener> listener_;
  bool busy_ = false;
  bool listening_ = false;
  std::optional<GoogleSignIn::Outcome<GoogleSignIn::SignedIn>> result_;
  std::vector<std::pair<Executor*, Waited>> waiters_;
  Executor* home_ = nullptr;  // the caller's executor: `then` runs there
  Executor* caller_ = nullptr;
  Started started_;
  std::shared_ptr<GoogleSignInFlow> starting_;  // keeps the flow until `started` is answered
};

}  // namespace tessaly
