#include "TessalyCore/Capture/ScreenLayout.h"

#include <algorithm>
#include <cmath>

namespace tessaly {

namespace {
// Nearest whole number, halves away from zero; then at least 2 and even.
int evenSide(double v) {
  if (!(v >= 2.5)) return 2;  // also catches a value that is not a number
  auto n = static_cast<long long>(std::round(std::min(v, 1e9)));
  return static_cast<int>(n & ~1LL);
}
}  // namespace

std::optional<ScreenLayout> ScreenLayout::make(const std::vector<ScreenBounds>& screens, double nativeScale,
                                               int maxLongEdge, int maxPixels) {
  std::vector<ScreenBounds> kept;
  for (const auto& s : screens) {
    Rect r = s.bounds.standardized();
    if (r.width > 0 && r.height > 0) kept.push_back({s.id, r});
  }
  if (kept.empty()) return std::nullopt;

  Rect area = kept.front().bounds;
  for (size_t i = 1; i < kept.size(); ++i) area = area.united(kept[i].bounds);

  double s = std::max(1.0, nativeScale);
  s = std::min(s, static_cast<double>(maxLongEdge) / std::max(area.width, area.height));
  s = std::min(s, std::sqrt(static_cast<double>(maxPixels) / (area.height * area.width)));

  ScreenLayout layout;
  layout.area = area;
  layout.width = evenSide(area.width * s);
  layout.height = evenSide(area.height * s);
  for (const auto& k : kept) {
    double x0 = std::round((k.bounds.minX() - area.minX()) * s);
    double y0 = std::round((k.bounds.minY() - area.minY()) * s);
    double x1 = std::round((k.bounds.maxX() - area.minX()) * s);
    double y1 = std::round((k.bounds.maxY() - area.minY()) * s);
    Rect rect{x0, y0, std::min(static_cast<double>(layout.width), x1) - x0,
              std::min(static_cast<double>(layout.height), y1) - y0};
    layout.tiles.push_back({k.id, rect});
  }
  return layout;
}

}  // namespace tessaly
