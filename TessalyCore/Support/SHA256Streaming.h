#pragma once
// A running SHA-256 that takes its bytes block after block (files received or
// downloaded piece by piece), from OpenSSL. A plain value: copyable, usable
// on any thread, one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tessaly {

class SHA256Streaming {
 public:
  SHA256Streaming();
  SHA256Streaming(const SHA256Streaming& other);
  SHA256Streaming& operator=(const SHA256Streaming& other);
  SHA256Streaming(SHA256Streaming&&) noexcept = default;
  SHA256Streaming& operator=(SHA256Streaming&&) noexcept = default;
  ~SHA256Streaming() = default;

  void update(std::string_view bytes);
  void update(const uint8_t* data, size_t size) { update(std::string_view(reinterpret_cast<const char*>(data), size)); }

  // The digest of everything given so far as 64 lower-case hexadecimal
  // digits, two per byte in digest order. The hasher may take more bytes
  // afterwards; the next finish() covers them too.
  std::string finish() const;

 private:
  struct Context;
  struct Free {
    void operator()(Context* context) const;
  };
  std::unique_ptr<Context, Free> hasher_;
};

}  // namespace tessaly
