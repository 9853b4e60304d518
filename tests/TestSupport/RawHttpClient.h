#pragma once
// A plain TCP client for tests of the loopback listeners: connects, sends
// bytes as it is told, and reads what comes back until the server closes.
// Blocking; run it on a thread of its own while the test drives the
// server's queue.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace tessaly::test {

class RawHttpClient {
 public:
  // Connects to `address` (IPv4 text) at `port`; see connected() / error().
  explicit RawHttpClient(uint16_t port, const std::string& address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      error_ = errno;
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawHttpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int error() const { return error_; }

  bool send(const std::string& bytes) {
    size_t at = 0;
    while (fd_ >= 0 && at < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += size_t(n);
    }
    return fd_ >= 0;
  }
  // No more bytes from this side.
  void finishSending() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }
  // Everything the server sends until it closes (or 30 s of silence).
  std::string readAll() {
    std::string out;
    if (fd_ < 0) return out;
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, size_t(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Whether connections to `port` are refused within ten seconds: a listener
// closes on its network thread, after the call that stops it returned.
inline bool refusedSoon(uint16_t port) {
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until; std::this_thread::yield()) {
    RawHttpClient client(port);
    if (!client.connected()) return client.error() == ECONNREFUSED;
  }
  return false;
}

}  // namespace tessaly::test
