#pragma once
// One active screen: its display ID and its bounds in the global display
// space (points), as the display server reports it.

#include <cstdint>

#include "TessalyCore/Support/Geometry.h"

namespace tessaly {

struct ScreenBounds {
  uint32_t id = 0;
  Rect bounds;
  bool operator==(const ScreenBounds&) const = default;
};

}  // namespace tessaly
