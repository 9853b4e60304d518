#pragma once
// A point in global display coordinates: origin at the top-left corner of the
// main display, x to the right, y downwards, in display points.

namespace tessaly {

struct Point {
  double x = 0;
  double y = 0;

  bool operator==(const Point&) const = default;
};

}  // namespace tessaly
