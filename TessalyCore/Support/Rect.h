#pragma once
// A rectangle in global display coordinates (see Point.h): its top-left
// corner and its size.

#include "TessalyCore/Support/Point.h"

namespace tessaly {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }

  bool operator==(const Rect&) const = default;
};

}  // namespace tessaly
