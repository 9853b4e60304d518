#pragma once
// Pure helpers of the session panel: the rows of its session list, the
// running time, avatar initials, and where the folded tab docks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessalyCore/Features/SessionPanelState.h"
#include "TessalyCore/Features/UpwardRect.h"

namespace tessaly {

struct SessionPanelRows {
  struct Row {
    std::string name;
    std::optional<std::string> detail;
    std::string initials;
    bool inCharge = false;
    bool watching = false;
    bool guest = false;
    bool operator==(const Row&) const = default;
  };

  struct Listing {
    std::vector<Row> rows;  // at most the requested limit
    int64_t more = 0;       // rows left out, never negative
    // "+ 3 more" when rows were left out; none otherwise.
    std::optional<std::string> moreText() const;
    bool operator==(const Listing&) const = default;
  };

  // How many rows the panel's list shows.
  static constexpr int64_t limit = 6;

  // The viewer in control first (when there is one), then one row per
  // watcher; unnamed watchers are "Viewer 2", "Viewer 3", ... A negative
  // limit counts as 0.
  static Listing make(const SessionPanelState& state, int64_t limit);

  // The upper-cased first characters of the first two words ("JD" for
  // jane.doe@example.org, "SS" for "ß"); "?" when there is no word.
  static std::string initials(std::string_view text);

  // "0:59", "59:59", "1:00:00": minutes and seconds below an hour, else
  // hours, minutes and seconds. Negative and NaN give "0:00"; values beyond
  // what a 64-bit count of seconds holds are held at its largest.
  static std::string elapsedText(double seconds);

  // The frame of a panel of `size` docked flush against the right edge of
  // `visibleFrame` (less `margin`), its top at `top` or 18 % of the visible
  // height below the visible top, kept within the visible frame.
  static UpwardRect dockFrame(const UpwardRect& visibleFrame, UpwardSize size, double margin,
                              std::optional<double> top);
};

}  // namespace tessaly
