#pragma once
// A WebSocket relay of the test's own on 127.0.0.1 (Boost.Beast), plain or
// over TLS with a self-signed certificate made when it starts (only a client
// given caFile() trusts it).
//
// The host side of the relay protocol: after "host-hello" it sends
// "host-challenge" with a fresh nonce when it has a secret, checks the
// "host-auth" proof with RelayAuth and answers "host-ready", or closes the
// connection (code 1008) on a wrong proof; without a secret it answers
// "host-ready" at once. Besides, it records every text frame per
// connection, and can refuse connections, drop them, leave pings
// unanswered, and send text (viewer messages, junk), binary and oversized
// frames to the hosts.
//
// Runs its own thread; every method may be called from any thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Support/Base64URL.h"

namespace tessaly::test {

class RelayTestServer {
 public:
  struct Options {
    bool secure = false;
    // What hosts must prove; none: no challenge.
    std::optional<Bytes> secret;
    // wss: the names in the certificate.
    std::string certificateNames = "IP:127.0.0.1,DNS:localhost";
  };

  RelayTestServer();
  explicit RelayTestServer(Options options);
  ~RelayTestServer();
  RelayTestServer(const RelayTestServer&) = delete;
  RelayTestServer& operator=(const RelayTestServer&) = delete;

  // "ws://127.0.0.1:<port>/ws" or "wss://...".
  std::string url() const;
  // PEM file of the certificate (wss), the one authority to trust.
  const std::string& caFile() const;

  // TCP connections accepted (refused ones included).
  size_t accepted() const;
  // WebSocket handshakes completed.
  size_t opened() const;
  // "host-ready" answers sent.
  size_t readyHosts() const;
  // Pings received.
  size_t pings() const;
  // The text frames that connection `index` (in order of opening) received.
  std::vector<std::string> frames(size_t index) const;
  // The nonces of the challenges sent, in order.
  std::vector<std::string> nonces() const;
  // How each connection that was reading ended: the client's close code, or
  // -1 for a connection lost without a closing handshake.
  std::vector<int> ends() const;

  // Closes the next `count` TCP connections as soon as they are accepted.
  void refuseNext(int count);
  // Connections opened from now on stop reading once they answered
  // "host-ready" (or the hello, without a secret), so their pings go unanswered.
  void ignorePings(bool ignore);
  // To every open connection, in order after what was queued before.
  void sendText(const std::string& text);
  void sendBinary(size_t size = 8);
  // Closes every connection's socket without a closing handshake.
  void dropAll();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly::test
