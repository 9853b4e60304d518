#pragma once
// The pointer's picture as viewers draw it: a PNG at two pixels per point,
// trimmed to its visible part, with its hot spot.

#include <cstdint>
#include <optional>
#include <vector>

#include "TessalyCore/Platform/PointerSource.h"

namespace tessaly {

struct PointerShape {
  std::vector<uint8_t> png;
  double width = 0;   // points
  double height = 0;  // points
  double hotX = 0;    // points from the left edge
  double hotY = 0;    // points from the top edge
  int scale = 2;      // pixels per point of `png`

  bool operator==(const PointerShape&) const = default;

  // A bitmap of premultiplied RGBA pixels, 4 bytes each, rows top to bottom.
  struct Bitmap {
    int width = 0;  // pixels
    int height = 0;
    std::vector<uint8_t> rgba;
  };

  // What rendering a cursor gives: the trimmed bitmap and its measurements.
  struct Rendered {
    Bitmap bitmap;
    double width = 0;  // points
    double height = 0;
    double hotX = 0;
    double hotY = 0;
    int scale = 2;
  };

  // Draws the cursor at `scale` pixels per point, its long side at most 128
  // points, and trims it. Nothing for images under 4 points or with nothing visible.
  static std::optional<Rendered> render(const CursorImage& image, int scale = 2);

  // Cuts the box of pixels with alpha above 8, widened to hold the hot spot
  // (in points) and snapped outwards to whole points.
  static std::optional<Rendered> trim(const Bitmap& bitmap, int scale, double hotX, double hotY);

  // A plain PNG of the bitmap (straight alpha); nothing when encoding fails.
  static std::optional<std::vector<uint8_t>> encodePNG(const Bitmap& bitmap);
};

}  // namespace tessaly
