#include "TessalyCore/Support/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "TessalyCore/Support/Log.h"

namespace tessaly {

void Crypto::fatal(std::string_view what) {
  Log::error(std::string("crypto: ") + std::string(what) + "; stopping");
  std::abort();
}

Bytes Crypto::sha256(const uint8_t* data, size_t size) {
  Bytes out(32);
  unsigned int length = 0;
  if (EVP_Digest(data, size, out.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    fatal("SHA-256 failed");
  }
  return out;
}

Bytes Crypto::hmacSha256(const Bytes& key, std::string_view message) {
  // OpenSSL refuses a null key pointer even with length 0.
  static const uint8_t empty = 0;
  Bytes out(32);
  size_t length = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &empty : key.data(), key.size(),
                 reinterpret_cast<const uint8_t*>(message.data()), message.size(), out.data(), out.size(),
                 &length) ||
      length != 32) {
    fatal("HMAC-SHA256 failed");
  }
  return out;
}

Bytes Crypto::pbkdf2Sha256(std::string_view password, const Bytes& salt, uint32_t iterations, size_t length) {
  if (iterations == 0) fatal("PBKDF2 with no iterations");
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (!ctx) fatal("PBKDF2 is not available");
  static const uint8_t empty = 0;
  uint64_t iter = iterations;
  int pkcs5 = 1;  // plain RFC 8018: no SP 800-132 lower bounds on salt, count or length
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        const_cast<char*>(password.empty() ? reinterpret_cast<const char*>(&empty)
                                                                           : password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<uint8_t*>(salt.empty() ? &empty : salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) fatal("PBKDF2 failed");
  return out;
}

bool Crypto::ed25519Verify(const Bytes& publicKey, std::string_view message, const Bytes& signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool valid = false;
  if (ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1) {
    valid = EVP_DigestVerify(ctx, signature.data(), signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return valid;
}

Bytes Crypto::randomBytes(size_t count) {
  Bytes out(count);
  if (count == 0) return out;
  if (count > static_cast<size_t>(std::numeric_limits<int>::max()) || RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    fatal("the secure random generator failed");
  }
  return out;
}

bool Crypto::constantTimeEqual(const uint8_t* a, size_t aSize, const uint8_t* b, size_t bSize) {
  if (aSize != bSize) return false;
  if (aSize == 0) return true;
  return CRYPTO_memcmp(a, b, aSize) == 0;
}

}  // namespace tessaly
