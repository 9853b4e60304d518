#pragma once
// "quality-info": the quality mode, the slow-link state and whether the
// wallpaper is left out of the picture.

#include <string>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct QualityInfoMessage {
  std::string t{};
  // "auto", "best" or "fast".
  std::string mode{};
  bool slow = false;
  bool wallpaper = false;

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("mode", mode);
    f("slow", slow);
    f("wallpaper", wallpaper);
  }
};

}  // namespace tessaly
