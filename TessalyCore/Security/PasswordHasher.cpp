#include "TessalyCore/Security/PasswordHasher.h"

#include <limits>
#include <string>

#include "TessalyCore/Security/AuthProof.h"
#include "TessalyCore/Support/Crypto.h"

namespace tessaly {

namespace {
bool fitsCount(int64_t iterations) {
  return iterations > 0 && iterations <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max());
}
}  // namespace

Bytes PasswordHasher::derive(std::string_view password, const Bytes& salt, uint32_t iterations) {
  return Crypto::pbkdf2Sha256(password, salt, iterations, 32);
}

Expected<PasswordRecord> PasswordHasher::make(std::string_view password, int64_t iterations) {
  if (!fitsCount(iterations)) {
    return unexpected("the iteration count " + std::to_string(iterations) + " is not within 1 ... 4294967295");
  }
  PasswordRecord record;
  record.salt = AuthProof::randomBytes(16);
  record.hash = derive(password, record.salt, static_cast<uint32_t>(iterations));
  record.iterations = iterations;
  return record;
}

bool PasswordHasher::verify(std::string_view password, const PasswordRecord& record) {
  if (!fitsCount(record.iterations)) return false;
  return constantTimeEqual(derive(password, record.salt, static_cast<uint32_t>(record.iterations)), record.hash);
}

bool PasswordHasher::constantTimeEqual(const Bytes& a, const Bytes& b) { return Crypto::constantTimeEqual(a, b); }

}  // namespace tessaly
