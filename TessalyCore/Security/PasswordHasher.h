#pragma once
// The one key-stretching primitive: PBKDF2 with HMAC-SHA256 and a 32-byte
// output, for stored access passwords and for the proof keys of pairing
// codes, temporary passwords and watch codes; and the constant-time
// comparison used wherever a secret is compared.
//
// Pure apart from the salt drawn by make(); may run on any thread. Callers run
// derivations off the main thread: at these counts one costs tens of
// milliseconds or more.

#include <cstdint>
#include <string_view>

#include "TessalyCore/Security/PasswordRecord.h"
#include "TessalyCore/Support/Expected.h"

namespace tessaly {

struct PasswordHasher {
  static constexpr int64_t defaultIterations = 600000;
  // Fewest user-perceived characters of an access password.
  static constexpr int minimumLength = 8;

  // The password's UTF-8 bytes exactly as given (no trimming, normalisation
  // or case folding), the salt as given; 32 bytes. A count of 0 stops the
  // process, as would a failing primitive.
  static Bytes derive(std::string_view password, const Bytes& salt, uint32_t iterations);
  // A fresh 16-byte salt every time. A count outside 1 ... 2^32 - 1 is an
  // error (nothing is derived).
  static Expected<PasswordRecord> make(std::string_view password, int64_t iterations);
  // False for a record whose count is 0 or less, or beyond 32 bits, without
  // deriving anything.
  static bool verify(std::string_view password, const PasswordRecord& record);
  static bool constantTimeEqual(const Bytes& a, const Bytes& b);
};

}  // namespace tessaly
