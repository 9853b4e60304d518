#include "TessalyCore/Security/TempKey.h"

#include "TessalyCore/Security/TempPassword.h"
#include "TessalyCore/Support/Crypto.h"

namespace tessaly {

TempKey::TempKey(std::string password, std::string deviceId, std::string hostNonce)
    : password_(std::move(password)), deviceId_(std::move(deviceId)), hostNonce_(std::move(hostNonce)) {}

bool TempKey::isFor(std::string_view password, std::string_view deviceId, std::string_view hostNonce) const {
  // The password in constant time; the ID and nonce are no secrets.
  const bool samePassword = Crypto::constantTimeEqual(password, password_);
  return samePassword && deviceId == deviceId_ && hostNonce == hostNonce_;
}

const Bytes& TempKey::get() {
  std::call_once(once_, [this] { key_ = TempPassword::key(password_, deviceId_, hostNonce_); });
  return key_;
}

}  // namespace tessaly
