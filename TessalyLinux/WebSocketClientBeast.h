#pragma once
// WebSocketClient on Boost.Beast: one Asio thread runs every connection
// (name lookup, TCP, TLS, the opening handshake, reads and writes) and posts
// what happens to each connection's executor.
//
// wss verifies the server's chain against the system's authorities (or the
// one CA file of the options) and its host name (DNS name or IP address),
// and sends the host name as SNI.

#include <chrono>
#include <memory>
#include <string>

#include "TessalyCore/Platform/WebSocket.h"

namespace tessaly {

class WebSocketClientBeast final : public WebSocketClient {
 public:
  struct Options {
    // PEM file of the certificate authorities to trust instead of the
    // system's; empty means the system's. For tests.
    std::string caFile;
    // Longest time for each of the TCP connection, the TLS handshake and
    // the opening handshake (and the closing one); Beast's suggested client
    // time-out.
    Duration handshakeTimeout = std::chrono::seconds(30);
  };

  WebSocketClientBeast();
  explicit WebSocketClientBeast(Options options);
  // Ends every connection and joins the thread; nothing is reported afterwards.
  ~WebSocketClientBeast() override;
  WebSocketClientBeast(const WebSocketClientBeast&) = delete;
  WebSocketClientBeast& operator=(const WebSocketClientBeast&) = delete;

  std::shared_ptr<WebSocketConnection> connect(const std::string& url, Executor& executor,
                                               WebSocketHandler handler) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly
