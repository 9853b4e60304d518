#include "TessalyCore/Capture/ScreenSlots.h"

#include <algorithm>

namespace tessaly {

int ScreenSlots::slotCount(int realScreens) { return std::min(std::max(realScreens - 1, 0), maxExtra); }

std::vector<std::optional<DisplayID>> ScreenSlots::assign(const std::vector<std::optional<DisplayID>>& current,
                                                          const std::vector<DisplayID>& wanted, DisplayID primary,
                                                          const std::set<DisplayID>& available, int slotCount) {
  if (slotCount <= 0) return {};
  std::vector<DisplayID> chosen;
  for (DisplayID id : wanted) {
    if (id == 0 || id == primary || !available.count(id)) continue;
    if (std::find(chosen.begin(), chosen.end(), id) != chosen.end()) continue;
    chosen.push_back(id);
    if (static_cast<int>(chosen.size()) == slotCount) break;
  }
  auto isChosen = [&](DisplayID id) { return std::find(chosen.begin(), chosen.end(), id) != chosen.end(); };

  std::vector<std::optional<DisplayID>> result(static_cast<size_t>(slotCount));
  for (size_t i = 0; i < result.size() && i < current.size(); ++i) {
    if (current[i] && isChosen(*current[i])) result[i] = current[i];
  }
  auto placed = [&](DisplayID id) { return std::find(result.begin(), result.end(), id) != result.end(); };
  std::vector<DisplayID> remaining;
  for (DisplayID id : chosen)
    if (!placed(id)) remaining.push_back(id);
  size_t next = 0;
  for (auto& slot : result) {
    if (next >= remaining.size()) break;
    if (!slot) slot = remaining[next++];
  }
  return result;
}

}  // namespace tessaly
