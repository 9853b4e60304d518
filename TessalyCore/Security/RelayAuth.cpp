#include "TessalyCore/Security/RelayAuth.h"

#include "TessalyCore/Support/Crypto.h"

namespace tessaly {

std::string RelayAuth::hostProof(const Bytes& secret, std::string_view deviceId, std::string_view nonce) {
  return Base64URL::encode(
      Crypto::hmacSha256(secret, "KO8-lcbco|wlhx|" + std::string(deviceId) + "|" + std::string(nonce)));
}

std::string RelayAuth::viewerToken(const Bytes& secret, std::string_view deviceId, std::string_view credentialId) {
  return Base64URL::encode(
      Crypto::hmacSha256(secret, "ZM5-ommjk|gnkkos|" + std::string(deviceId) + "|" + std::string(credentialId)));
}

}  // namespace tessaly
