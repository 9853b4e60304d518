#pragma once
// The whiteboard's strokes: what a viewer drew, checked and limited, and
// how visible each is as time passes. A stroke stays fully visible for its
// hold after its last points arrived, then fades out over `fadeSeconds`
// and is pruned, unless it is kept. Times are seconds of a monotonic clock.
// Pure value; main queue.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessalyCore/Support/Geometry.h"

namespace tessaly {

struct StrokeStore {
  static constexpr size_t maxStrokes = 100;
  static constexpr size_t maxPointsPerStroke = 2000;
  static constexpr size_t maxPointsPerMessage = 200;
  static constexpr double minHold = 1.0;
  static constexpr double maxHold = 600.0;
  static constexpr double minWidth = 1.0;
  static constexpr double maxWidth = 24.0;

  struct Stroke {
    int64_t id = 0;
    std::vector<Point> points;  // fractions of the display, top left origin
    std::string color;          // "#rrggbb", lower case
    double width = 1;
    double updated = 0;         // when points were last added
    bool keep = false;
    std::optional<double> hold;  // own hold, 1 to 600 s; none: holdSeconds
    bool operator==(const Stroke&) const = default;
  };

  StrokeStore(double holdSeconds, double fadeSeconds) : holdSeconds(holdSeconds), fadeSeconds(fadeSeconds) {}

  // Takes one message's points: a new stroke, or more points for the stroke
  // with that id. False, changing nothing, for an odd, empty or too long
  // coordinate list, a coordinate outside 0 to 1 or not finite, a colour
  // that is not "#" and six hexadecimal digits, a width that is not finite,
  // or points that would take a stroke past maxPointsPerStroke.
  bool add(int64_t id, const std::vector<double>& flat, const std::string& color, double width, double now, bool keep,
           std::optional<double> hold);
  // 1 for a kept stroke; otherwise 1 until its hold has passed, then
  // falling to 0 over fadeSeconds.
  double alpha(const Stroke& stroke, double now) const;
  // Removes the strokes that have faded out.
  void prune(double now);
  void clear() { strokes.clear(); }
  // Removes the newest stroke; false when there is none.
  bool removeLast();
  bool isEmpty() const { return strokes.empty(); }
  // At least one stroke is not kept.
  bool hasFading() const;

  static bool validColor(std::string_view color);

  double holdSeconds;
  double fadeSeconds;
  std::vector<Stroke> strokes;  // oldest first
};

}  // namespace tessaly
