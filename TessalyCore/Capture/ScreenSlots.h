#pragma once
// Which display each extra video track (slot) of a session shows.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace tessaly {

using DisplayID = uint32_t;

struct ScreenSlots {
  static constexpr int maxExtra = 3;

  // Extra tracks for a host with `realScreens` displays: one fewer, at most three.
  static int slotCount(int realScreens);

  // The new slot contents: displays that stay wanted keep their slot, new
  // ones fill the free slots from the lowest, in the viewer's order. Display
  // 0, the primary and unavailable or repeated displays are skipped; an empty
  // `available` allows nothing.
  static std::vector<std::optional<DisplayID>> assign(const std::vector<std::optional<DisplayID>>& current,
                                                      const std::vector<DisplayID>& wanted, DisplayID primary,
                                                      const std::set<DisplayID>& available, int slotCount);
};

}  // namespace tessaly
