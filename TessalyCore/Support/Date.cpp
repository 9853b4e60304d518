#include "TessalyCore/Support/Date.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "TessalyCore/Support/WallClock.h"

namespace tessaly {

Date Date::distantPast() { return Date{-62135596800.0}; }
Date Date::distantFuture() { return Date{64092211200.0}; }

Date Date::now(const WallClock& clock) { return fromMs(clock.nowMs()); }

std::string Date::iso8601() const {
  using namespace std::chrono;
  const auto whole = static_cast<long long>(std::floor(secondsSince1970));
  const sys_seconds t{seconds(whole)};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return out;
}

std::optional<Date> Date::fromIso8601(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20) return std::nullopt;
  auto digits = [&](size_t at, size_t count) -> std::optional<int> {
    int v = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != 'Z')
    return std::nullopt;
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
       s = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const sys_days dayPoint{ymd};
  const auto total = dayPoint.time_since_epoch().count() * 86400LL + *h * 3600LL + *mi * 60LL + *s;
  return Date{static_cast<double>(total)};
}

}  // namespace tessaly
