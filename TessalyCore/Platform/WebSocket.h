#pragma once
// WebSocket client connections (ws and wss) for the relay channel.
//
// A connection reports to the executor named when it was opened, in the
// order things happened on the wire, and reports nothing at all once
// close() has been called there (or the connection object is gone): close()
// on that executor is the end of every callback. A connection that fails
// reports onClosed once and nothing after it.
//
// Frames go out in the order they were handed over, one write at a time,
// none before the opening handshake is done (they wait for it). wss checks
// the server's certificate chain and host name.
//
// Losses, each reported through onClosed: a connection, TLS or opening
// handshake that does not finish in time, a failed read or write, a close
// by the server, an incoming message over maxMessageBytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "TessalyCore/Support/Executor.h"

namespace tessaly {

struct WebSocketHandler {
  std::function<void()> onOpen;                    // the opening handshake is done
  std::function<void(std::string text)> onText;    // one whole text message
  std::function<void()> onBinary;                  // one whole binary message (its bytes are not kept)
  std::function<void()> onPong;                    // a pong arrived
  std::function<void(std::string error)> onClosed; // the connection failed or was closed by the server
};

class WebSocketConnection {
 public:
  // Going away closes the connection like close(1001).
  virtual ~WebSocketConnection() = default;

  // Queues one text frame. Callable from the connection's executor.
  virtual void sendText(std::string text) = 0;
  // Queues one ping; its pong is reported through onPong.
  virtual void ping() = 0;
  // Closes the connection with `code` and no reason; idempotent. Call it on
  // the connection's executor: nothing is reported after it.
  virtual void close(uint16_t code) = 0;
};

class WebSocketClient {
 public:
  // The longest incoming message; a longer one loses the connection.
  static constexpr size_t maxMessageBytes = size_t(1) << 20;

  virtual ~WebSocketClient() = default;

  // Opens a connection to a "ws" or "wss" URL and returns at once; an
  // address that cannot be used is reported through onClosed. The client
  // and `executor` must outlive the connection.
  virtual std::shared_ptr<WebSocketConnection> connect(const std::string& url, Executor& executor,
                                                       WebSocketHandler handler) = 0;
};

// The system's WebSocket client (Boost.Beast on Linux), trusting the
// system's certificate authorities.
std::shared_ptr<WebSocketClient> makeSystemWebSocketClient();

}  // namespace tessaly
