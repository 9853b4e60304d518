#pragma once
// "display": the display shown from now on, with the current list.

#include <cstdint>
#include <string>
#include <vector>

#include "TessalyCore/Protocol/DisplayInfo.h"
#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct DisplayChangedMessage {
  std::string t{};
  // 0 for all screens.
  uint32_t id = 0;
  std::vector<DisplayInfo> displays{};

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("id", id);
    f("displays", displays);
  }
};

}  // namespace tessaly
