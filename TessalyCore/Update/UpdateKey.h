#pragma once
// The update signer's Ed25519 public key: standard Base64 of the 32-byte raw
// key. A setting of the build (TESSALY_UPDATE_PUBLIC_KEY), empty unless the
// one who signs the update lists sets it; with no key nothing verifies.

namespace tessaly {

struct UpdateKey {
  static const char* const publicKeyBase64;
};

}  // namespace tessaly
