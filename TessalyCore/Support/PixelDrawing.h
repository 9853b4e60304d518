#pragma once
// Drawing into BGRx pictures: scaled copies of a picture and the pointer.

#include <cstdint>

#include "TessalyCore/Support/CursorImage.h"
#include "TessalyCore/Support/Geometry.h"
#include "TessalyCore/Support/PixelBuffer.h"

namespace tessaly {

struct PixelDrawing {
  // Fills the whole picture with one BGRx value (0x00RRGGBB).
  static void fill(PixelBuffer& dst, uint32_t rgb);
  // Draws `src` stretched into `to` (pixels of `dst`, rounded to whole
  // pixels, clipped to `dst`). Same size: an exact copy. Otherwise bilinear
  // when `interpolate`, else nearest pixel.
  static void drawScaled(const PixelBuffer& src, PixelBuffer& dst, Rect to, bool interpolate);
  // Blends the pointer image (premultiplied alpha) stretched into `to`
  // (rounded to whole pixels, clipped to `dst`) over the picture.
  static void drawCursor(const CursorImage& cursor, PixelBuffer& dst, Rect to);
};

}  // namespace tessaly
