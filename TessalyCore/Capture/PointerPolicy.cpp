#include "TessalyCore/Capture/PointerPolicy.h"

#include <algorithm>
#include <cmath>

namespace tessaly {

bool PointerPolicy::inVideo(const std::vector<Viewer>& viewers, MonoTime now) {
  for (const auto& v : viewers) {
    if (v.drawsPointer == false) return true;
    if (!v.drawsPointer && now - v.since >= grace) return true;
  }
  return false;
}

std::optional<MonoTime> PointerPolicy::nextDeadline(const std::vector<Viewer>& viewers, MonoTime now) {
  std::optional<MonoTime> best;
  for (const auto& v : viewers) {
    if (v.drawsPointer) continue;
    MonoTime deadline = v.since + grace;
    if (deadline > now && (!best || deadline < *best)) best = deadline;
  }
  return best;
}

std::optional<PointerPolicy::Position> PointerPolicy::position(
    Point p, DisplayID showing, const std::vector<std::pair<DisplayID, Rect>>& screens) {
  Rect r;
  Position out;
  if (showing != 0) {
    auto it = std::find_if(screens.begin(), screens.end(), [&](const auto& s) { return s.second.contains(p); });
    if (it == screens.end()) return std::nullopt;
    out.display = it->first;
    r = it->second;
  } else {
    if (screens.empty()) return std::nullopt;
    r = screens.front().second;
    for (const auto& s : screens) r = r.united(s.second);
    if (!(r.width > 0) || !(r.height > 0)) return std::nullopt;
    out.display = 0;
  }
  auto fraction = [](double offset, double extent) {
    double v = offset / std::max(extent - 1, 1.0);
    if (!std::isfinite(v)) v = 0;
    return std::clamp(v, 0.0, 1.0);
  };
  out.x = fraction(p.x - r.minX(), r.width);
  out.y = fraction(p.y - r.minY(), r.height);
  return out;
}

}  // namespace tessaly
