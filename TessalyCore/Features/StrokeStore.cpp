#include "TessalyCore/Features/StrokeStore.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace tessaly {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool StrokeStore::validColor(std::string_view color) {
  if (color.size() != 7 || color[0] != '#') return false;
  return std::all_of(color.begin() + 1, color.end(), isHex);
}

bool StrokeStore::add(int64_t id, const std::vector<double>& flat, const std::string& color, double width, double now,
                      bool keep, std::optional<double> hold) {
  if (flat.size() % 2 != 0 || flat.size() < 2 || flat.size() > 2 * maxPointsPerMessage) return false;
  for (double c : flat) {
    if (!std::isfinite(c) || c < 0 || c > 1) return false;
  }
  if (!validColor(color)) return false;
  if (!std::isfinite(width)) return false;
  std::vector<Point> points;
  points.reserve(flat.size() / 2);
  // A negative zero counts as 0.
  for (size_t i = 0; i < flat.size(); i += 2) points.push_back({flat[i] + 0.0, flat[i + 1] + 0.0});
  if (hold && !std::isfinite(*hold)) hold.reset();
  if (hold) hold = std::clamp(*hold, minHold, maxHold);

  auto existing = std::find_if(strokes.begin(), strokes.end(), [id](const Stroke& s) { return s.id == id; });
  if (existing != strokes.end()) {
    if (existing->points.size() + points.size() > maxPointsPerStroke) return false;
    existing->points.insert(existing->points.end(), points.begin(), points.end());
    existing->updated = now;
    return true;
  }
  std::string lower = color;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  strokes.push_back({id, std::move(points), std::move(lower), std::clamp(width, minWidth, maxWidth), now, keep, hold});
  if (strokes.size() > maxStrokes) strokes.erase(strokes.begin(), strokes.end() - maxStrokes);
  return true;
}

double StrokeStore::alpha(const Stroke& stroke, double now) const {
  if (stroke.keep) return 1;
  const double h = stroke.hold.value_or(holdSeconds);
  const double age = now - stroke.updated;
  if (age <= h) return 1;
  return std::max(0.0, 1 - (age - h) / fadeSeconds);
}

void StrokeStore::prune(double now) {
  std::erase_if(strokes, [&](const Stroke& s) {
    if (s.keep) return false;
    const double h = s.hold.value_or(holdSeconds);
    const double age = now - s.updated;
    return !(age <= h || (age - h) / fadeSeconds < 1);
  });
}

bool StrokeStore::removeLast() {
  if (strokes.empty()) return false;
  strokes.pop_back();
  return true;
}

bool StrokeStore::hasFading() const {
  return std::any_of(strokes.begin(), strokes.end(), [](const Stroke& s) { return !s.keep; });
}

}  // namespace tessaly
