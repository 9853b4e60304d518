#pragma once
// Where the pointer is and what it looks like. Called on the main queue only.

#include <cstdint>
#include <optional>
#include <vector>

#include "TessalyCore/Support/Geometry.h"

namespace tessaly {

// The cursor shown on screen: premultiplied ARGB, one 32-bit value a pixel,
// rows top to bottom, one pixel per point. Hot spot in points from the top left.
struct CursorImage {
  int width = 0;
  int height = 0;
  double hotX = 0;
  double hotY = 0;
  std::vector<uint32_t> argb;
};

class PointerSource {
 public:
  virtual ~PointerSource() = default;
  // Global pointer position, or nothing when it cannot be read.
  virtual std::optional<Point> location() = 0;
  // The current cursor, or nothing when there is none.
  virtual std::optional<CursorImage> cursor() = 0;
};

}  // namespace tessaly
