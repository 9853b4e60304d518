#include "TessalyCore/Support/SHA256Streaming.h"

#include <openssl/evp.h>

#include "TessalyCore/Support/Crypto.h"

namespace tessaly {

// EVP_MD_CTX is opaque; this type only names it.
struct SHA256Streaming::Context {};

// The OpenSSL context behind the opaque holder.
#define raw(p) reinterpret_cast<EVP_MD_CTX*>((p).get())

void SHA256Streaming::Free::operator()(Context* context) const { EVP_MD_CTX_free(reinterpret_cast<EVP_MD_CTX*>(context)); }

SHA256Streaming::SHA256Streaming() : hasher_(reinterpret_cast<Context*>(EVP_MD_CTX_new())) {
  if (!hasher_ || EVP_DigestInit_ex(raw(hasher_), EVP_sha256(), nullptr) != 1) Crypto::fatal("SHA-256 could not start");
}

SHA256Streaming::SHA256Streaming(const SHA256Streaming& other) : hasher_(reinterpret_cast<Context*>(EVP_MD_CTX_new())) {
  if (!hasher_ || EVP_MD_CTX_copy_ex(raw(hasher_), raw(other.hasher_)) != 1) Crypto::fatal("SHA-256 could not be copied");
}

SHA256Streaming& SHA256Streaming::operator=(const SHA256Streaming& other) {
  if (this != &other) *this = SHA256Streaming(other);
  return *this;
}

void SHA256Streaming::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(raw(hasher_), bytes.data(), bytes.size()) != 1) Crypto::fatal("SHA-256 failed");
}

std::string SHA256Streaming::finish() const {
  SHA256Streaming copy(*this);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(raw(copy.hasher_), digest, &length) != 1 || length != 32) Crypto::fatal("SHA-256 failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace tessaly
