#pragma once
// A double made a 64-bit integer without undefined behaviour: not a number
// counts as 0, and an infinity or a value beyond the 64-bit range is held at
// that range's limit.

#include <cmath>
#include <cstdint>
#include <limits>

namespace tessaly {

struct WholeNumber {
  // Rounded to the nearest whole number, halves away from zero.
  static int64_t rounded(double value) { return held(std::round(value)); }
  // The fraction dropped (towards zero).
  static int64_t truncated(double value) { return held(std::trunc(value)); }
  // n / d rounded to the nearest whole number, halves up, exactly (no
  // detour through a double); n >= 0, d > 0.
  static int64_t dividedRounded(int64_t n, int64_t d) { return n / d + (n % d >= d - n % d ? 1 : 0); }

 private:
  static int64_t held(double whole) {
    if (std::isnan(whole)) return 0;
    // 2^63 is exactly representable; every double below it converts.
    constexpr double limit = 9223372036854775808.0;
    if (whole >= limit) return std::numeric_limits<int64_t>::max();
    if (whole < -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(whole);
  }
};

}  // namespace tessaly
