#pragma once
// Where each active screen goes in the all-screens picture: the picture's
// size in pixels and one tile per screen, placed as the screens are arranged
// in the global display space and scaled down into a bounded picture.

#include <cstdint>
#include <optional>
#include <vector>

#include "TessalyCore/Platform/ScreenBounds.h"
#include "TessalyCore/Support/Geometry.h"

namespace tessaly {

struct ScreenLayout {
  struct Tile {
    uint32_t id = 0;
    // Whole pixels inside the picture, top-left origin, y downward.
    Rect rect;
    bool operator==(const Tile&) const = default;
  };

  // The pixel budget callers pass: 3840 x 2160.
  static constexpr int maxPixels = 8294400;

  int width = 2;   // even, at least 2
  int height = 2;  // even, at least 2
  std::vector<Tile> tiles;
  // Union of the screens' rectangles in the global display space.
  Rect area;

  bool operator==(const ScreenLayout&) const = default;

  // Nothing when no screen has a non-empty rectangle. `nativeScale` is the
  // pixels per point of the sharpest screen: the picture never exceeds it.
  static std::optional<ScreenLayout> make(const std::vector<ScreenBounds>& screens, double nativeScale,
                                          int maxLongEdge, int maxPixels);
};

}  // namespace tessaly
