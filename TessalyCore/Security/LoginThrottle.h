#pragma once
// Slows down guessing of the access password: from the fifth wrong password
// on, sign-in that needs the password is locked for 30 s, doubling with every
// further failure up to 900 s. Only a right password resets the count.
//
// A plain value with no clock: every time-dependent operation takes `now`.
// The host keeps one for all viewers, on its main thread.

#include <cstdint>
#include <optional>

#include "TessalyCore/Support/Date.h"

namespace tessaly {

struct LoginThrottle {
  static constexpr int64_t threshold = 5;
  static constexpr double baseLock = 30;
  static constexpr double maxLock = 900;

  int64_t failures = 0;
  std::optional<Date> lockedUntil;

  // From the fifth failure on, the lock is recomputed from `now`:
  // min(900, 30 * 2^(failures - 5)) seconds. The count stops at its maximum.
  void recordFailure(Date now);
  void recordSuccess();
  // Seconds of lock left at `now`; never negative.
  double remainingLock(Date now) const;

  bool operator==(const LoginThrottle&) const = default;
};

}  // namespace tessaly
