#pragma once
// Rectangles of the session panel's placement, in screen coordinates that
// grow upward: the origin is the bottom left corner of the primary screen,
// maxY is a rectangle's top edge. The panel does all its placement in these;
// the window system's own coordinates (y downward) are converted at the
// window seam with flipped().

namespace tessaly {

struct UpwardSize {
  double width = 0;
  double height = 0;
  bool operator==(const UpwardSize&) const = default;
};

struct UpwardRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  bool intersects(const UpwardRect& o) const {
    return width > 0 && height > 0 && o.width > 0 && o.height > 0 && x < o.maxX() && o.x < maxX() &&
           y < o.maxY() && o.y < maxY();
  }

  // The same rectangle mirrored about the horizontal line y = axis / 2:
  // with `axis` the bottom edge of the primary screen in downward
  // coordinates, this turns a downward rectangle into an upward one and
  // back (applied twice it gives the rectangle it started from).
  UpwardRect flipped(double axis) const { return {x, axis - y - height, width, height}; }

  bool operator==(const UpwardRect&) const = default;
};

}  // namespace tessaly
