#pragma once
// The order of the display list and the check of a viewer's request to show
// another display.

#include <cstdint>
#include <optional>
#include <vector>

#include "TessalyCore/Protocol/DisplayInfo.h"

namespace tessaly {

struct DisplayChoice {
  // Main display first, then by name (the user's locale, ignoring case),
  // then by ID; entries equal in all three keep their order.
  static std::vector<DisplayInfo> ordered(std::vector<DisplayInfo> displays);

  // The display to switch to, or nothing: no request, an ID outside the
  // unsigned 32-bit range, the display already shown, or one not listed.
  static std::optional<uint32_t> resolve(std::optional<int64_t> requested, const std::vector<DisplayInfo>& available,
                                         uint32_t current);

  // Compares two display names as the display order does: <0, 0 or >0.
  static int compareNames(const std::string& a, const std::string& b);
};

}  // namespace tessaly
