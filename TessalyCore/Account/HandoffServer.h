#pragma once
// The one-shot HTTP server on 127.0.0.1 to which the browser page, once
// signed in, posts its web session: a form with "state" (the value this
// server was made with) and "session" (the page's user record) to
// "/signed-in". The first good post is answered 200 and handed to
// onSession; the server then stops. Anything else is answered 400 and the
// server goes on listening until it stops (first hand-off, time-out or
// stop()).
//
// Everything runs on the server's own serial queue "tessaly.handoff":
// listener, connections, replies, onSession, onEnd, the time-out and stop().
// onSession runs at most once, always before onEnd; onEnd runs exactly once,
// at the first stop(). Build it with make(); connections and the time-out
// hold it weakly. The state and the session never reach a log line.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "TessalyCore/Account/AccountSession.h"
#include "TessalyCore/Platform/LoopbackListener.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/Support/Expected.h"

namespace tessaly {

class HandoffServer : public std::enable_shared_from_this<HandoffServer> {
 public:
  static constexpr const char* queueLabel = "tessaly.handoff";
  static constexpr size_t receiveBytes = 65536;
  static constexpr const char* notExpectedText = "This is not what Pellora expected.";
  static constexpr const char* expiredText =
      "This sign-in link has expired or is not the one the app is waiting for. Go back to the app and choose Sign "
      "in again.";
  static constexpr const char* signedInText = "You are signed in. You can close this tab and go back to Pellora.";
  static constexpr const char* stoppedError = "the sign-in server was stopped before it was listening";

  // 24 URL-safe characters from 18 secure random bytes.
  static std::string randomState();

  static std::shared_ptr<HandoffServer> make(std::string state, Dispatcher& dispatcher,
                                             std::shared_ptr<LoopbackNetwork> network);

  using Started = std::function<void(Expected<uint16_t>)>;
  // Installs the callbacks (replacing earlier ones) and opens the listener;
  // `started` runs on `caller` with the port once it listens, or with the
  // listener's error (also when stop() came first). The server stops by
  // itself `timeout` after it listens.
  void start(Duration timeout, std::function<void(AccountSession)> onSession, std::function<void()> onEnd,
             Executor& caller, Started started);
  // Ends the server; safe any number of times from any thread.
  void stop();

  const std::string& state() const { return state_; }
  // The listening port; 0 until the listener is ready.
  uint16_t port() const { return port_.load(); }

  // The page of a reply, head and body.
  static std::string reply(std::string_view status, std::string_view text);

  HandoffServer(std::string state, std::shared_ptr<Executor> queue, std::shared_ptr<LoopbackNetwork> network);

 private:
  void stopOnQueue();
  void accept(std::shared_ptr<LoopbackConnection> connection);
  void read(std::shared_ptr<LoopbackConnection> connection, std::shared_ptr<std::string> buffer);
  // Answers a complete (or broken) request; true while more bytes are needed.
  bool handle(const std::shared_ptr<LoopbackConnection>& connection, const std::string& buffer, bool ended);
  void answerStart(Expected<uint16_t> outcome);

  const std::string state_;
  std::atomic<uint16_t> port_{0};
  const std::shared_ptr<Executor> queue_;
  const std::shared_ptr<LoopbackNetwork> network_;
  // On the queue only:
  std::shared_ptr<LoopbackListener> listener_;
  bool finished_ = false;
  std::function<void(AccountSession)> onSession_;
  std::function<void()> onEnd_;
  Executor* caller_ = nullptr;
  Started started_;
};

}  // namespace tessaly
