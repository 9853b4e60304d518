#pragma once
// The seam to the whiteboard's overlay on the desktop: a window over one
// display, below the black screen's covers and above everything else,
// through which clicks pass, that shows the viewer's strokes. It is part of
// the captured picture.
//
// The Linux backend (TessalyLinux/StrokeOverlayX11) has its own X
// connection and thread; tests of the logic use a fake.
//
// Threads: show() and hide() may be called from any thread and return at
// once; the drawing happens on the backend's thread.

#include <cstdint>
#include <vector>

#include "TessalyCore/Support/Geometry.h"

namespace tessaly {

// One stroke as drawn: a path with round caps and joins.
struct OverlayStroke {
  // Fractions 0 to 1 of the display's width and height, top left origin. A
  // single point draws a dot of the stroke's width.
  std::vector<Point> points;
  uint32_t rgb = 0xff0000;
  double width = 1;   // pixels
  double alpha = 1;   // 0 to 1
  bool operator==(const OverlayStroke&) const = default;
};

class StrokeOverlay {
 public:
  virtual ~StrokeOverlay() = default;
  // Shows `strokes` in order over display `display` (a display ID of the
  // display server; the main display when no display has it), replacing
  // what was shown, on whatever display.
  virtual void show(uint32_t display, std::vector<OverlayStroke> strokes) = 0;
  // Takes the overlay away.
  virtual void hide() = 0;
};

}  // namespace tessaly
