#pragma once
// "pointer-video": whether the pointer is drawn into the video picture.

#include <string>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct PointerVideoMessage {
  std::string t{};
  bool on = false;

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("on", on);
  }
};

}  // namespace tessaly
