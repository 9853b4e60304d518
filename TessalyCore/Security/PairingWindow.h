#pragma once
// One open pairing window: its code, when it closes (120 s after opening)
// and its wrong pairing proofs. It is open until it expires or takes its
// third failure, and never opens again.
//
// A plain value with no clock: every time-dependent operation takes `now`.

#include <cstdint>
#include <limits>
#include <string>

#include "TessalyCore/Support/Date.h"

namespace tessaly {

struct PairingWindow {
  static constexpr double lifetime = 120;
  static constexpr int64_t maxFailures = 3;

  std::string code;
  Date expires;
  int64_t failures = 0;

  PairingWindow(std::string code, Date now) : code(std::move(code)), expires(now + lifetime) {}

  bool isOpen(Date now) const { return failures < maxFailures && now < expires; }
  // The count stops at its maximum.
  void recordFailure() {
    if (failures < std::numeric_limits<int64_t>::max()) ++failures;
  }

  bool operator==(const PairingWindow&) const = default;
};

}  // namespace tessaly
