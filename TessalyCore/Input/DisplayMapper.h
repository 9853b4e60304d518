#pragma once
// Converts the viewer's coordinates, fractions of the picture it sees, into
// global display points, and keeps a point on the screens when the picture
// shows all screens together. Pure; callable from any thread.

#include <vector>

#include "TessalyCore/Support/Geometry.h"

namespace tessaly {

struct DisplayMapper {
  DisplayMapper() = delete;

  // Each coordinate is limited to 0 ... 1 first (anything that is not a
  // finite number above 0 counts as 0). 0 reaches the rectangle's first
  // point and 1 its last whole point, never one past it.
  static Point point(double x, double y, const Rect& rect);

  // The nearest point on any of the rectangles (empty ones are skipped); a
  // point inside one comes back unchanged, and so does every point when no
  // rectangle is left. On equal distance the earlier rectangle wins.
  static Point clamp(Point point, const std::vector<Rect>& rects);
};

}  // namespace tessaly
