#pragma once
// How long ago a recent partner was used, in a few words: "just now",
// "5 min ago", "3 h ago", "1 day ago", "4 days ago". Pure; any thread.

#include <string>

namespace tessaly {

struct RecentPartnerAge {
  // `since` and `now` in milliseconds since 1970. A moment in the future is
  // "just now"; an elapsed time that is not a number counts as 0, one
  // beyond 64 bits of seconds (an infinity too) is held there.
  static std::string text(double since, double now);
};

}  // namespace tessaly
