#include "TessalyCore/Security/LoginThrottle.h"

#include <algorithm>
#include <limits>

namespace tessaly {

void LoginThrottle::recordFailure(Date now) {
  if (failures < std::numeric_limits<int64_t>::max()) ++failures;
  if (failures < threshold) return;
  // Cap the exponent before doubling: 30 * 2^5 already exceeds the maximum,
  // and a large count must not shift past the width of the number.
  const int64_t doublings = std::min<int64_t>(failures - threshold, 5);
  const double lock = std::min(maxLock, baseLock * static_cast<double>(int64_t{1} << doublings));
  lockedUntil = now + lock;
}

void LoginThrottle::recordSuccess() {
  failures = 0;
  lockedUntil.reset();
}

double LoginThrottle::remainingLock(Date now) const {
  if (!lockedUntil) return 0;
  return std::max(0.0, *lockedUntil - now);
}

}  // namespace tessaly
