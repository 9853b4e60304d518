#pragma once
// A point in wall time: seconds since 1970-01-01 00:00 UTC as a double, with
// far-off sentinels for "never expires" and "never". Values that depend on
// time take a Date from their caller and never read a clock themselves.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

class WallClock;

struct Date {
  double secondsSince1970 = 0;

  // 0001-01-01 and 4001-01-01 (UTC): earlier and later than any real time.
  static Date distantPast();
  static Date distantFuture();

  static Date fromMs(double msSince1970) { return Date{msSince1970 / 1000.0}; }
  static Date now(const WallClock& clock);
  double ms() const { return secondsSince1970 * 1000.0; }

  Date operator+(double seconds) const { return Date{secondsSince1970 + seconds}; }
  Date operator-(double seconds) const { return Date{secondsSince1970 - seconds}; }
  // Seconds from `other` to this date.
  double operator-(Date other) const { return secondsSince1970 - other.secondsSince1970; }
  auto operator<=>(const Date&) const = default;
  bool operator==(const Date&) const = default;

  // "2024-05-01T12:00:00Z": UTC, whole seconds (fractions are dropped).
  std::string iso8601() const;
  // Reads exactly the form iso8601() writes; nothing for anything else.
  static std::optional<Date> fromIso8601(std::string_view text);
};

}  // namespace tessaly
