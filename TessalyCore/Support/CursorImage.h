#pragma once
// The cursor shown on screen: premultiplied ARGB, one 32-bit value a pixel,
// rows top to bottom, one pixel per point. Hot spot in points from the top left.

#include <cstdint>
#include <vector>

namespace tessaly {

struct CursorImage {
  int width = 0;
  int height = 0;
  double hotX = 0;
  double hotY = 0;
  std::vector<uint32_t> argb;
};

}  // namespace tessaly
