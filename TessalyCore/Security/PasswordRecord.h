#pragma once
// A stored access password: a random salt, the PBKDF2-HMAC-SHA256 hash of
// the password with that salt, and the iteration count it was made with.
// Stored as JSON {"salt": "...", "hash": "...", "iterations": n}, the bytes in
// standard Base64 with padding; all three members are required.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TessalyCore/Support/Base64URL.h"

namespace tessaly {

struct PasswordRecord {
  Bytes salt;
  Bytes hash;
  int64_t iterations = 0;

  bool operator==(const PasswordRecord&) const = default;

  // Nothing when the bytes could not be encoded (never for a record made here).
  std::optional<std::string> json() const;
  // Nothing when a member is missing or of the wrong form.
  static std::optional<PasswordRecord> fromJson(std::string_view text);
};

}  // namespace tessaly
