#include "TessalyCore/Capture/DisplayChoice.h"

#include <algorithm>

#include "TessalyCore/Support/NameCollator.h"

namespace tessaly {

int DisplayChoice::compareNames(const std::string& a, const std::string& b) {
  return NameCollator().compare(a, b);
}

std::vector<DisplayInfo> DisplayChoice::ordered(std::vector<DisplayInfo> displays) {
  NameCollator collator;
  std::stable_sort(displays.begin(), displays.end(), [&](const DisplayInfo& a, const DisplayInfo& b) {
    if (a.main != b.main) return a.main;
    int byName = collator.compare(a.name, b.name);
    if (byName != 0) return byName < 0;
    return a.id < b.id;
  });
  return displays;
}

std::optional<uint32_t> DisplayChoice::resolve(std::optional<int64_t> requested, const std::vector<DisplayInfo>& available,
                                               uint32_t current) {
  if (!requested) return std::nullopt;
  if (*requested < 0 || *requested > 4294967295LL) return std::nullopt;
  auto id = static_cast<uint32_t>(*requested);
  if (id == current) return std::nullopt;
  for (const auto& d : available)
    if (d.id == id) return id;
  return std::nullopt;
}

}  // namespace tessaly
