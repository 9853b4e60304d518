#include "TessalyCore/Remote/RecentPartnerAge.h"

#include "TessalyCore/Remote/WholeNumber.h"

namespace tessaly {

std::string RecentPartnerAge::text(double since, double now) {
  const int64_t seconds = WholeNumber::truncated((now - since) / 1000 + 0.5);
  if (seconds < 60) return "just now";
  if (seconds < 3600) return std::to_string(WholeNumber::dividedRounded(seconds, 60)) + " min ago";
  if (seconds < 86400) return std::to_string(WholeNumber::dividedRounded(seconds, 3600)) + " h ago";
  const int64_t days = WholeNumber::dividedRounded(seconds, 86400);
  return days == 1 ? "1 day ago" : std::to_string(days) + " days ago";
}

}  // namespace tessaly
