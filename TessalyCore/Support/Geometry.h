#pragma once
// Points and rectangles in global screen coordinates: origin at the top left
// of the main display, y downwards, in pixels.

#include <algorithm>

namespace tessaly {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  // The same rectangle with a non-negative width and height.
  Rect standardized() const {
    Rect r = *this;
    if (r.width < 0) {
      r.x += r.width;
      r.width = -r.width;
    }
    if (r.height < 0) {
      r.y += r.height;
      r.height = -r.height;
    }
    return r;
  }
  bool isEmpty() const { return !(width > 0) || !(height > 0); }
  bool intersects(const Rect& o) const {
    return !isEmpty() && !o.isEmpty() && x < o.maxX() && o.x < maxX() && y < o.maxY() && o.y < maxY();
  }
  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  // Left and top edges inside, right and bottom edges outside.
  bool contains(Point p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
  Rect united(const Rect& o) const {
    double l = std::min(x, o.x), t = std::min(y, o.y);
    double r = std::max(maxX(), o.maxX()), b = std::max(maxY(), o.maxY());
    return {l, t, r - l, b - t};
  }
  bool operator==(const Rect&) const = default;
};

}  // namespace tessaly
