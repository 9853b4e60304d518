/*
 * Serves the one-shot hand-off: start() opens the loopback listener from the server's queue, each
 * connection reads into its own buffer until HandoffRequest can judge it, and handle() replies
 * and, on the first valid post, hands the session on and stops. stopOnQueue() is the one end point
 * for a hand-off, the time-out and stop(). Listener handlers and the time-out hold only weak
 * pointers.
 */
#include "TessalyCore/Account/HandoffServer.h"

#include "TessalyCore/Account/HandoffRequest.h"
#include "TessalyCore/Support/Crypto.h"

namespace tessaly {

// 18 bytes encode to exactly 24 base64url characters, with no padding.
std::string HandoffServer::randomState() { return Base64URL::encode(Crypto::randomBytes(18)); }

std::shared_ptr<HandoffServer> HandoffServer::make(std::string state, Dispatcher& dispatcher,
                                                   std::shared_ptr<LoopbackNetwork> network) {
  return std::make_shared<HandoffServer>(std::move(state), dispatcher.makeSerial(queueLabel), std::move(network));
}

HandoffServer::HandoffServer(std::string state, std::shared_ptr<Executor> queue,
                             std::shared_ptr<LoopbackNetwork> network)
    : state_(std::move(state)), queue_(std::move(queue)), network_(std::move(network)) {}

// The text goes into the page unescaped; the calls here pass only the fixed texts. Content-Length
// counts body bytes, and "Connection: close" matches the sendAndClose every reply goes out with.
std::string HandoffServer::reply(std::string_view status, std::string_view text) {
  std::string body =
      "<!doctype html><meta charset=\"utf-8\"><title>Pellora</title><body style=\"font:16px "
      "-apple-system,system-ui,sans-serif;padding:40px;max-width:480px\"><p>";
  body += text;
  body += "</p>";
  std::string head = "HTTP/1.1 " + std::string(status) + "\r\n";
  head += "Content-Type: text/html; charset=utf-8\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n";
  head += "Cache-Control: no-store\r\n\r\n";
  return head + body;
}

void HandoffServer::start(Duration timeout, std::function<void(AccountSession)> onSession,
                          std::function<void()> onEnd, Executor& caller, Started started) {
  // All state is set from the queue, so start() may be called from any thread; a server already
  // stopped answers `started` with stoppedError.
  queue_->post([self = shared_from_this(), timeout, onSession = std::move(onSession), onEnd = std::move(onEnd),
                &caller, started = std::move(started)]() mutable {
    self->onSession_ = std::move(onSession);
    self->onEnd_ = std::move(onEnd);
    if (self->finished_) {
      caller.post([started = std::move(started)] { started(unexpected(stoppedError)); });
      return;
    }
    self->caller_ = &caller;
    self->started_ = std::move(started);
    std::weak_ptr<HandoffServer> weak = self;
    LoopbackListenerHandler handler;
    handler.onReady = [weak, timeout](uint16_t port) {
      auto server = weak.lock();
      // A null started_ means stop() already answered the start, so the time-out is not armed.
      if (!server || !server->started_) return;
      server->port_.store(port);
      // The time-out counts from when the listener is ready, not from start().
      server->queue_->postAfter(timeout, [weak] {
        if (auto server = weak.lock()) server->stopOnQueue();
      });
      server->answerStart(port);
    };
    handler.onFailed = [weak](std::string error) {
      auto server = weak.lock();
      if (!server || !server->started_) return;
      server->listener_.reset();
      server->answerStart(unexpected(std::move(error)));
    };
    handler.onConnection = [weak](std::shared_ptr<LoopbackConnection> connection) {
      if (auto server = weak.lock()) server->accept(std::move(connection));
      else connection->cancel();
    };
    self->listener_ = self->network_->listen(self->queue_, std::move(handler));
  });
}

void HandoffServer::answerStart(Expected<uint16_t> outcome) {
  // started_ and caller_ are cleared before posting, so a start is answered at most once even when
  // a failure and a stop both arrive.
  auto started = std::move(started_);
  started_ = nullptr;
  Executor* caller = caller_;
  caller_ = nullptr;
  if (started && caller) caller->post([started = std::move(started), outcome = std::move(outcome)] { started(outcome); });
}

void HandoffServer::stop() {
  // The strong reference keeps the server alive until the stop has run on the queue.
  queue_->post([self = shared_from_this()] { self->stopOnQueue(); });
}

void HandoffServer::stopOnQueue() {
  // Later stops return here, so onEnd runs once.
  if (finished_) return;
  finished_ = true;
  if (listener_) {
    listener_->cancel();
    listener_.reset();
  }
  // Cleared so no later hand-off can reach onSession.
  onSession_ = nullptr;
  // A start still waiting for its listener is answered now.
  if (started_) answerStart(unexpected(stoppedError));
  auto onEnd = std::move(onEnd_);
  onEnd_ = nullptr;
  if (onEnd) onEnd();
}

void HandoffServer::accept(std::shared_ptr<LoopbackConnection> connection) {
  read(std::move(connection), std::make_shared<std::string>());
}

void HandoffServer::read(std::shared_ptr<LoopbackConnection> connection, std::shared_ptr<std::string> buffer) {
  std::weak_ptr<HandoffServer> weak = shared_from_this();
  // Each receive takes up to receiveBytes; the shared buffer grows across calls until handle()
  // returns false.
  connection->receive(receiveBytes, [weak, connection, buffer](std::string bytes, bool ended) {
    auto server = weak.lock();
    if (!server) {
      connection->cancel();
      return;
    }
    *buffer += bytes;
    if (server->handle(connection, *buffer, ended)) server->read(connection, buffer);
  });
}

bool HandoffServer::handle(const std::shared_ptr<LoopbackConnection>& connection, const std::string& buffer,
                           bool ended) {
  const auto request = HandoffRequest::parse(buffer);
  switch (request.kind) {
    case HandoffRequest::Result::Kind::incomplete:
      // A peer that closes before a whole request arrives gets no reply.
      if (!ended) return true;
      connection->cancel();
      return false;
    case HandoffRequest::Result::Kind::bad:
      connection->sendAndClose(reply("400 Bad Request", notExpectedText));
      return false;
    case HandoffRequest::Result::Kind::form:
      break;
  }
  std::optional<AccountSession> session;
  auto state = request.fields.find("state");
  auto record = request.fields.find("session");
  // Compared in constant time, so timing does not show how much of the state matched.
  const bool stateMatches =
      state != request.fields.end() &&
      Crypto::constantTimeEqual(reinterpret_cast<const uint8_t*>(state->second.data()), state->second.size(),
                                reinterpret_cast<const uint8_t*>(state_.data()), state_.size());
  // Only the exact path "/signed-in" counts; a wrong path or state, a missing or unparsable
  // session all get the expired page while the server keeps listening.
  if (request.path == "/signed-in" && stateMatches && record != request.fields.end())
    session = AccountSession::parse(record->second);
  if (!session) {
    connection->sendAndClose(reply("400 Bad Request", expiredText));
    return false;
  }
  // The browser is answered before onSession runs, and stopOnQueue then fires onEnd, so onSession
  // comes first.
  connection->sendAndClose(reply("200 OK", signedInText));
  auto onSession = std::move(onSession_);
  onSession_ = nullptr;
  if (onSession) onSession(std::move(*session));
  stopOnQueue();
  return false;
}

}  // namespace tessaly
