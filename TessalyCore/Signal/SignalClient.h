#pragma once
// The signalling channel over a WebSocket relay: one connection to a relay
// that authenticates the host with a shared secret and forwards signalling
// messages between the host and its viewers.
//
// Each connection starts with "host-hello" (protocol 1, the device ID, the
// name unless it is empty). A "host-challenge" is answered with "host-auth"
// carrying RelayAuth::hostProof when a secret is set (else not at all) and
// is never passed on; "host-ready" makes the channel ready. Every other text
// message that decodes is passed on; binary frames and undecodable text are
// skipped.
//
// Losses (a failed connection or read, a close by the relay, no pong by the
// next 20-second ping) are retried after 1, 2, 4 ... 30 s; "host-ready"
// brings the next wait back to 1 s. Each connection attempt has a
// generation, and everything of an older one is ignored.
//
// Threads: everything belongs to the main queue: calls, callbacks, the ping
// timer and the reconnect delays (main-queue timers). The socket's I/O runs
// on the WebSocket client's own thread and reports to the main queue.
//
// Lifetime: build it with std::make_shared. Letting go of it closes the
// connection and ends its timers; no callback runs afterwards.
//
// The secret and the proofs never reach a log line.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/Platform/WebSocket.h"
#include "TessalyCore/Signal/ChannelState.h"
#include "TessalyCore/Signal/SignalTransport.h"
#include "TessalyCore/Support/Base64URL.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class SignalClient final : public SignalTransport, public std::enable_shared_from_this<SignalClient> {
 public:
  // A channel's connection state.
  using State = ChannelState;

  static constexpr Duration pingInterval = std::chrono::seconds(20);
  static constexpr Duration firstBackoff = std::chrono::seconds(1);
  static constexpr Duration maxBackoff = std::chrono::seconds(30);
  // The close code of stop() and of a connection given up after a loss.
  static constexpr uint16_t goingAway = 1001;

  // `secret`: the relay's shared secret; none for a relay that does not
  // authenticate hosts. Nothing connects before start().
  SignalClient(Executor& main, std::shared_ptr<WebSocketClient> sockets, std::string url, std::string deviceId,
               std::string name, std::optional<Bytes> secret);
  ~SignalClient() override;
  SignalClient(const SignalClient&) = delete;
  SignalClient& operator=(const SignalClient&) = delete;

  // SignalTransport
  void setOnState(StateCallback callback) override { onState_ = std::move(callback); }
  void setOnMessage(MessageCallback callback) override { onMessage_ = std::move(callback); }
  void start() override;
  // Ends the connection (close code 1001) and any pending reconnect, and
  // reports offline.
  void stop() override;
  // One text frame on the current connection (queued until its handshake
  // is done); dropped without a connection.
  void send(const SignalMessage& message) override;
  // RelayAuth::viewerToken for the credential; nothing without a secret.
  std::optional<std::string> mintViewerToken(const std::string& credentialId) override;
  void revokeViewerToken(const std::string&) override {}

  const std::string& url() const { return url_; }
  const std::string& deviceId() const { return deviceId_; }
  const std::string& name() const { return name_; }
  bool running() const { return running_; }
  // The wait before the next reconnect.
  Duration backoff() const { return backoff_; }
  // A ping of the current connection has had no pong yet.
  bool awaitingPong() const { return awaitingPong_; }

 private:
  void connect();
  void handleText(uint64_t generation, const std::string& text);
  void pingTick(uint64_t generation);
  void scheduleReconnect(uint64_t generation, const std::string& why);
  void dropConnection();
  void report(State state);

  Executor& main_;
  std::shared_ptr<WebSocketClient> sockets_;
  StateCallback onState_;
  MessageCallback onMessage_;
  const std::string url_;
  const std::string deviceId_;
  const std::string name_;
  const std::optional<Bytes> secret_;
  // Declared after sockets_, so it goes first.
  std::shared_ptr<WebSocketConnection> connection_;
  bool running_ = false;
  uint64_t generation_ = 0;
  Duration backoff_ = firstBackoff;
  TaskHandle pingTimer_;
  TaskHandle reconnectTimer_;
  bool awaitingPong_ = false;
};

}  // namespace tessaly
