#include "TessalyCore/Input/DisplayMapper.h"

#include <algorithm>
#include <cmath>

namespace tessaly {

namespace {
double limited(double v) {
  if (!std::isfinite(v) || !(v > 0)) return 0;
  return std::min(v, 1.0);
}
}  // namespace

Point DisplayMapper::point(double x, double y, const Rect& rect) {
  return {rect.minX() + std::max(rect.width - 1, 0.0) * limited(x),
          rect.minY() + std::max(rect.height - 1, 0.0) * limited(y)};
}

Point DisplayMapper::clamp(Point point, const std::vector<Rect>& rects) {
  bool found = false;
  Point best;
  double bestDistance = 0;
  for (const Rect& r : rects) {
    if (!(r.width > 0) || !(r.height > 0)) continue;
    // Raised to the minimum first, then lowered to the last whole point.
    Point candidate{std::min(std::max(point.x, r.minX()), r.maxX() - 1),
                    std::min(std::max(point.y, r.minY()), r.maxY() - 1)};
    double dx = candidate.x - point.x;
    double dy = candidate.y - point.y;
    double distance = dx * dx + dy * dy;
    if (!found || distance < bestDistance) {
      found = true;
      best = candidate;
      bestDistance = distance;
      if (distance == 0) break;
    }
  }
  return found ? best : point;
}

}  // namespace tessaly
