#pragma once
// The cryptographic primitives of the host, all from OpenSSL: SHA-256,
// HMAC-SHA256, PBKDF2-HMAC-SHA256, Ed25519 signature checks, the system's
// secure random generator and constant-time comparison. Callable from any thread.

#include <cstdint>
#include <string_view>

#include "TessalyCore/Support/Base64URL.h"

namespace tessaly {

struct Crypto {
  static Bytes sha256(const uint8_t* data, size_t size);
  static Bytes sha256(std::string_view data) {
    return sha256(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  // 32 bytes. Any key length is accepted, the empty key included.
  static Bytes hmacSha256(const Bytes& key, std::string_view message);
  // PBKDF2 (RFC 8018) with HMAC-SHA256. A count of 0 or a failing
  // primitive stops the process: no caller ever receives an underived key.
  static Bytes pbkdf2Sha256(std::string_view password, const Bytes& salt, uint32_t iterations, size_t length);
  // Whether `signature` (64 bytes) is a valid Ed25519 signature of `message`
  // under the raw 32-byte `publicKey`. Keys or signatures of another length
  // are simply not valid.
  static bool ed25519Verify(const Bytes& publicKey, std::string_view message, const Bytes& signature);
  // `count` bytes from the system's secure generator in one request. A
  // failure of the generator stops the process.
  static Bytes randomBytes(size_t count);
  // Different lengths are unequal at once; equal lengths are compared in
  // time that does not depend on where the first difference lies.
  static bool constantTimeEqual(const uint8_t* a, size_t aSize, const uint8_t* b, size_t bSize);
  static bool constantTimeEqual(const Bytes& a, const Bytes& b) {
    return constantTimeEqual(a.data(), a.size(), b.data(), b.size());
  }
  static bool constantTimeEqual(std::string_view a, std::string_view b) {
    return constantTimeEqual(reinterpret_cast<const uint8_t*>(a.data()), a.size(),
                             reinterpret_cast<const uint8_t*>(b.data()), b.size());
  }
  // Stops the process after one error line (never with secret content).
  [[noreturn]] static void fatal(std::string_view what);
};

}  // namespace tessaly
