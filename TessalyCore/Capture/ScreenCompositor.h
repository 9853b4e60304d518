#pragma once
// The all-screens picture composed from one capturer per active screen.

#include <vector>

#include "TessalyCore/Capture/ScreenLayout.h"

namespace tessaly {

class ScreenCompositor {
 public:
  // One entry per active display with its global bounds (points), in the
  // system's order; empty when there is none.
  static std::vector<ScreenBounds> activeScreens();
};

}  // namespace tessaly
