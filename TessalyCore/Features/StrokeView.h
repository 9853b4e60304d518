#pragma once
// What the whiteboard's overlay shows at one moment: each stroke with its
// opacity, in store order, as the overlay seam draws it. Pure value.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "TessalyCore/Features/StrokeStore.h"
#include "TessalyCore/Platform/StrokeOverlay.h"

namespace tessaly {

struct StrokeView {
  std::vector<std::pair<StrokeStore::Stroke, double>> drawn;

  // The strokes as the overlay draws them.
  std::vector<OverlayStroke> strokes() const;

  // "#rrggbb" as 0xRRGGBB; red for text that is not a hexadecimal number
  // after its first character.
  static uint32_t color(std::string_view text);
};

}  // namespace tessaly
