/*
 * Runs the relay connection around a generation counter. connect(), stop() and scheduleReconnect()
 * each raise generation_. Every socket callback and timer captures the generation it was made for,
 * plus a weak pointer. Work from a replaced connection or from a destroyed client therefore does
 * nothing. connect() opens the socket, says hello and starts pinging. handleText() answers
 * challenges and reports readiness. A missing pong and a closed socket both lead to
 * scheduleReconnect(), which drops the connection, doubles the wait and posts the next connect().
 */
#include "TessalyCore/Signal/SignalClient.h"

#include <algorithm>

#include "TessalyCore/Security/RelayAuth.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

SignalClient::SignalClient(Executor& main, std::shared_ptr<WebSocketClient> sockets, std::string url,
                           std::string deviceId, std::string name, std::optional<Bytes> secret)
    : main_(main),
      sockets_(std::move(sockets)),
      url_(std::move(url)),
      deviceId_(std::move(deviceId)),
      name_(std::move(name)),
      secret_(std::move(secret)) {}

SignalClient::~SignalClient() {
  // Without this the socket and the ping timer would outlive the client.
  pingTimer_.cancel();
  // The destructor reports no state and calls no callback.
  reconnectTimer_.cancel();
  if (connection_) connection_->close(goingAway);
}

void SignalClient::start() {
  // A second start() while running does nothing.
  if (running_) return;
  running_ = true;
  connect();
}

void SignalClient::stop() {
  running_ = false;
  // The generation is raised before the connection is dropped, so callbacks already queued by the
  // old socket find a different generation and stop.
  ++generation_;
  reconnectTimer_.cancel();
  dropConnection();
  report(State::offline);
}

void SignalClient::send(const SignalMessage& message) {
  // A message with no connection, or one that fails to encode, is dropped without a word.
  if (!connection_) return;
  auto text = json::encode(message);
  if (!text) return;
  connection_->sendText(std::move(*text));
}

std::optional<std::string> SignalClient::mintViewerToken(const std::string& credentialId) {
  if (!secret_) return std::nullopt;
  return RelayAuth::viewerToken(*secret_, deviceId_, credentialId);
}

void SignalClient::connect() {
  // The new generation makes the callbacks and timers of any earlier attempt stale.
  const uint64_t g = ++generation_;
  report(State::connecting);
  // The callback may have stopped or restarted the channel.
  if (!running_ || generation_ != g) return;

  std::weak_ptr<SignalClient> weak = weak_from_this();
  WebSocketHandler handler;
  handler.onText = [weak, g](const std::string& text) {
    if (auto self = weak.lock(); self && self->generation_ == g) self->handleText(g, text);
  };
  handler.onPong = [weak, g] {
    if (auto self = weak.lock(); self && self->generation_ == g) self->awaitingPong_ = false;
  };
  // No generation check is made here; scheduleReconnect() makes it, so a late close of an old
  // socket changes nothing.
  handler.onClosed = [weak, g](const std::string& error) {
    if (auto self = weak.lock()) self->scheduleReconnect(g, error);
  };
  connection_ = sockets_->connect(url_, main_, std::move(handler));

  SignalMessage hello("host-hello");
  hello.v = 1;
  hello.deviceId = deviceId_;
  if (!name_.empty()) hello.name = name_;
  send(hello);

  pingTimer_.cancel();
  // The flag is cleared so the first tick sends a ping instead of treating the last connection's
  // ping as unanswered.
  awaitingPong_ = false;
  // Each tick checks the previous ping, so a pong has one full interval to arrive before the
  // connection counts as lost.
  pingTimer_ = main_.every(pingInterval, [weak, g] {
    if (auto self = weak.lock()) self->pingTick(g);
  });
}

void SignalClient::handleText(uint64_t g, const std::string& text) {
  auto message = json::decode<SignalMessage>(text);
  if (!message) return;
  if (message->t == "host-challenge") {
    // A challenge is never passed on. Without a secret or a nonce, it gets no answer either.
    if (secret_ && message->nonce) {
      SignalMessage auth("host-auth");
      auth.proof = RelayAuth::hostProof(*secret_, deviceId_, *message->nonce);
      send(auth);
    }
    return;
  }
  if (message->t == "host-ready") {
    // The wait is reset only by "host-ready", not by opening the socket, so a relay that accepts
    // and then drops keeps the waits growing.
    backoff_ = firstBackoff;
    report(State::ready);
    if (generation_ != g) return;  // the state callback stopped the channel
  }
  // "host-ready" is passed on as well, after the state report.
  if (onMessage_) onMessage_(*message);
}

void SignalClient::pingTick(uint64_t g) {
  if (generation_ != g || !connection_) return;
  if (awaitingPong_) {
    scheduleReconnect(g, "no pong since the last ping");
    return;
  }
  awaitingPong_ = true;
  connection_->ping();
}

void SignalClient::scheduleReconnect(uint64_t g, const std::string& why) {
  // A loss reported twice (a failed read and a missing pong) reconnects once.
  if (!running_ || generation_ != g) return;
  // `next` is the generation that the delayed connect() will check. Any stop() or other loss
  // before then changes it, and the posted connect does nothing.
  const uint64_t next = ++generation_;
  dropConnection();
  const Duration delay = backoff_;
  // The waits run 1, 2, 4, 8, 16, then 30, 30, and so on; `delay` is taken before the doubling.
  backoff_ = std::min(backoff_ * 2, maxBackoff);
  Log::info("relay: connection lost (" + why + "); next attempt in " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + " s");
  reconnectTimer_.cancel();
  std::weak_ptr<SignalClient> weak = weak_from_this();
  reconnectTimer_ = main_.postAfter(delay, [weak, next] {
    auto self = weak.lock();
    if (self && self->running_ && self->generation_ == next) self->connect();
  });
  // Offline is reported after the retry is scheduled, so a stop() made from the callback still
  // cancels that retry.
  report(State::offline);
}

void SignalClient::dropConnection() {
  pingTimer_.cancel();
  pingTimer_ = TaskHandle();
  awaitingPong_ = false;
  if (connection_) {
    // The socket is closed with 1001 before it is let go.
    connection_->close(goingAway);
    connection_.reset();
  }
}

void SignalClient::report(State state) {
  if (onState_) onState_(state);
}

}  // namespace tessaly
