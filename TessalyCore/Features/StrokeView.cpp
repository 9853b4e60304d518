#include "TessalyCore/Features/StrokeView.h"

namespace tessaly {

std::vector<OverlayStroke> StrokeView::strokes() const {
  std::vector<OverlayStroke> out;
  out.reserve(drawn.size());
  for (const auto& [stroke, alpha] : drawn) out.push_back({stroke.points, color(stroke.color), stroke.width, alpha});
  return out;
}

uint32_t StrokeView::color(std::string_view text) {
  constexpr uint32_t red = 0xff0000;
  if (text.empty()) return red;
  text.remove_prefix(1);
  if (text.empty() || text.size() > 8) return red;
  uint32_t value = 0;
  for (char c : text) {
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return red;
    value = value * 16 + digit;
  }
  return value & 0xffffff;
}

}  // namespace tessaly
