#pragma once
// The two values that prove knowledge of the secret shared with a WebSocket
// relay: the host's answer to the relay's challenge, and the relay token of a
// paired device. Both are URL-safe Base64 (43 characters) of an HMAC-SHA256
// keyed with the secret, over labels that differ in their role word.
// Pure; may run on any thread.

#include <string>
#include <string_view>

#include "TessalyCore/Support/Base64URL.h"

namespace tessaly {

struct RelayAuth {
  // Fewest bytes of a relay secret; enforced where a secret is accepted,
  // not by the functions below.
  static constexpr size_t minimumSecretLength = 32;

  // HMAC over "KO8-lcbco|wlhx|" deviceId "|" nonce.
  static std::string hostProof(const Bytes& secret, std::string_view deviceId, std::string_view nonce);
  // HMAC over "ZM5-ommjk|gnkkos|" deviceId "|" credentialId.
  static std::string viewerToken(const Bytes& secret, std::string_view deviceId, std::string_view credentialId);
};

}  // namespace tessaly
