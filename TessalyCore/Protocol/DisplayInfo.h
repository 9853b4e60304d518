#pragma once
// One display as offered to the viewer, in "hello" and "display".

#include <cstdint>
#include <string>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct DisplayInfo {
  // 0 stands for all screens together.
  uint32_t id = 0;
  std::string name{};
  // Size in points.
  int64_t width = 0;
  int64_t height = 0;
  // The computer's main display.
  bool main = false;

  template <class V>
  void fields(V& f) {
    f("id", id);
    f("name", name);
    f("width", width);
    f("height", height);
    f("main", main);
  }

  bool operator==(const DisplayInfo&) const = default;
};

}  // namespace tessaly
