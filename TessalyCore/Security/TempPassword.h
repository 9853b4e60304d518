#pragma once
// The six-digit temporary password a person at the machine reads out to a
// supporter, with its expiry, failure count and lock-out. A fixed password
// (the quick-support application's) never expires and keeps its value when
// locked; any other lives 600 s and is replaced at the fifth wrong proof.
// Five wrong proofs lock guest sign-in for 900 s; a rotation keeps the lock.
//
// A plain value with no clock: every time-dependent operation takes `now`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TessalyCore/Support/Base64URL.h"
#include "TessalyCore/Support/Date.h"

namespace tessaly {

struct TempPassword {
  static constexpr int length = 6;
  static constexpr double lifetime = 600;
  static constexpr int64_t maxFailures = 5;
  static constexpr double cooldown = 900;
  static constexpr uint32_t iterations = 200000;

  std::string value;
  Date expires;
  int64_t failures = 0;
  std::optional<Date> lockedUntil;
  bool isFixed = false;

  // The value is kept exactly as given.
  TempPassword(std::string value, Date now, bool fixed);

  // Six ASCII digits, each from one secure random byte below 240.
  static std::string generate();
  // Typed text without its white space and "-"; nothing unless that leaves
  // exactly six ASCII digits.
  static std::optional<std::string> normalize(std::string_view typed);
  // "123456" reads "123 456"; any other length is returned unchanged.
  static std::string display(std::string_view value);
  // PBKDF2-HMAC-SHA256 of the password, salt "QZ2-temp|" deviceId "|"
  // hostNonce, 200000 iterations: 32 bytes. Watch codes use it too.
  static Bytes key(std::string_view password, std::string_view deviceId, std::string_view hostNonce);

  // New value and life, no failures; the lock and the fixed flag stay.
  void rotate(Date now);
  // At the fifth failure: failures back to 0, locked for 900 s, and a new
  // value with a new life unless fixed.
  void recordFailure(Date now);
  bool isUsable(Date now) const;
  double lockRemaining(Date now) const;
  // The typed text, normalised, equals the value (compared in constant time).
  bool matches(std::string_view typed) const;

  bool operator==(const TempPassword&) const = default;
};

}  // namespace tessaly
