#pragma once
// Rules around the pointer: whether it must be drawn into the video, when
// to look at that again, and where the pointer lies in the picture.

#include <optional>
#include <utility>
#include <vector>

#include "TessalyCore/Capture/ScreenSlots.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/Support/Geometry.h"

namespace tessaly {

struct PointerPolicy {
  static constexpr Duration grace = std::chrono::seconds(2);

  struct Viewer {
    std::optional<bool> drawsPointer;  // true: draws it itself; false: wants it in the video
    MonoTime since;                    // when the viewer's undecided time began
  };

  struct Position {
    DisplayID display = 0;
    double x = 0;  // 0 ... 1
    double y = 0;
    bool operator==(const Position&) const = default;
  };

  // True when some viewer wants the pointer in the video, or has been undecided for the grace time.
  static bool inVideo(const std::vector<Viewer>& viewers, MonoTime now);
  // The earliest end of an undecided viewer's grace time after `now`.
  static std::optional<MonoTime> nextDeadline(const std::vector<Viewer>& viewers, MonoTime now);
  // Position of `p` within the screen it lies on (shown display not 0) or
  // within all screens together (shown display 0).
  static std::optional<Position> position(Point p, DisplayID showing,
                                          const std::vector<std::pair<DisplayID, Rect>>& screens);
};

}  // namespace tessaly
