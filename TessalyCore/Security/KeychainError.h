#pragma once
// A keychain operation that failed, with the keychain's status.

#include <stdexcept>
#include <string>

#include "TessalyCore/Platform/Keychain.h"

namespace tessaly {

class KeychainError : public std::runtime_error {
 public:
  explicit KeychainError(KeychainStatus status)
      : std::runtime_error("keychain status " + std::to_string(static_cast<int>(status))), status_(status) {}
  KeychainStatus status() const { return status_; }
  int code() const { return static_cast<int>(status_); }

 private:
  KeychainStatus status_;
};

}  // namespace tessaly
