#pragma once
// HTTP dates as servers write them in "Date" and similar fields:
// "Sun, 06 Nov 1994 08:49:37 GMT" (the IMF-fixdate of RFC 9110). Read by
// hand, so the user's locale plays no part; English day and month names
// only.

#include <optional>
#include <string_view>

#include "TessalyCore/Support/Date.h"

namespace tessaly {

struct HttpDate {
  // The point in time; nothing for any other form. The day of the month
  // may have one digit, the names any case; "UTC" stands for "GMT"; the
  // day's name is not checked against the date.
  static std::optional<Date> parse(std::string_view text);
};

}  // namespace tessaly
