#include "TestSupport/UpdateSigner.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "TessalyCore/Support/Base64URL.h"

namespace tessaly::test {

struct UpdateSigner::Impl {
  EVP_PKEY* key = nullptr;
};

UpdateSigner::UpdateSigner() : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!impl_->key) throw std::runtime_error("Ed25519 key generation failed");
}

UpdateSigner::~UpdateSigner() { EVP_PKEY_free(impl_->key); }

std::string UpdateSigner::publicKeyBase64() const {
  Bytes raw(32);
  size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(impl_->key, raw.data(), &length) != 1 || length != 32)
    throw std::runtime_error("no raw public key");
  return Base64URL::encodeStandard(raw);
}

std::string UpdateSigner::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes signature(64);
  size_t length = signature.size();
  const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->key) == 1 &&
                  EVP_DigestSign(ctx, signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || length != 64) throw std::runtime_error("Ed25519 signing failed");
  return Base64URL::encodeStandard(signature);
}

}  // namespace tessaly::test
