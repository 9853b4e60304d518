#pragma once
// An HTTPS server of the test's own on 127.0.0.1, with a self-signed
// certificate made when it starts. Only a client given caFile() trusts it.
// It records every request and answers each with the reply set for its
// target, else the current reply: an HTTP answer (whole, or chunked in
// pieces of a given size), nothing at all (the connection stays open until
// the client gives up), or bytes that are not HTTP. Made with `plain` it
// speaks plain http instead.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaly::test {

class HttpsTestServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(const std::string& name) const;  // any letter case
  };

  struct Reply {
    enum class Mode { answer, silence, notHttp };
    Mode mode = Mode::answer;
    int status = 200;
    std::string body;
    // Above 0: the body goes out with chunked transfer encoding, one chunk
    // (and one write) per this many bytes.
    size_t pieceBytes = 0;
    // A "Location" header field, when not empty.
    std::string location;
    static Reply json(int status, std::string body) { return {Mode::answer, status, std::move(body), 0, {}}; }
    static Reply pieces(int status, std::string body, size_t pieceBytes) {
      return {Mode::answer, status, std::move(body), pieceBytes, {}};
    }
    static Reply redirect(int status, std::string location) {
      return {Mode::answer, status, {}, 0, std::move(location)};
    }
    static Reply silence() { return {Mode::silence, 0, {}, 0, {}}; }
    static Reply notHttp() { return {Mode::notHttp, 0, {}, 0, {}}; }
  };

  struct Plain {};
  HttpsTestServer();
  explicit HttpsTestServer(Plain);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // "https://127.0.0.1:<port>" ("http://" when plain)
  std::string url() const;
  // PEM file of the server's certificate, the one authority to trust.
  const std::string& caFile() const;

  void reply(Reply r);
  // The reply to requests for exactly this target (path and query).
  void route(const std::string& target, Reply r);
  // A loopback port on which nobody listens (free when this returns).
  static unsigned short unusedPort();
  std::vector<Request> requests() const;

 private:
  void start();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly::test
