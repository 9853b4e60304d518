#pragma once
// The whole seconds a window announced to the signalling service has left:
// the time from `now` to `until` truncated toward zero, and 1 when that is
// below 2 (a window that still counts is never announced as over). Done in
// 64 bits without any unchecked conversion: a fixed password's end, the
// distant future, is about 6.2e10 s away; a time too far off for 64 bits
// gives the largest count, one not a number gives 1.

#include <cmath>
#include <cstdint>
#include <limits>

#include "TessalyCore/Support/Date.h"

namespace tessaly {

inline int64_t secondsLeft(Date until, Date now) {
  const double left = std::trunc(until - now);
  if (!(left >= 2)) return 1;  // also for NaN
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (left >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(left);
}

}  // namespace tessaly
