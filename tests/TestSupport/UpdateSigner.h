#pragma once
// An Ed25519 key made when the test runs, standing in for the owner of the
// update key: it signs update entries the way the update site's owner does.

#include <memory>
#include <string>
#include <string_view>

namespace tessaly::test {

class UpdateSigner {
 public:
  UpdateSigner();
  ~UpdateSigner();
  UpdateSigner(const UpdateSigner&) = delete;
  UpdateSigner& operator=(const UpdateSigner&) = delete;

  // Standard Base64 of the raw 32-byte public key.
  std::string publicKeyBase64() const;
  // Standard Base64 of the 64-byte signature of `message`.
  std::string sign(std::string_view message) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly::test
