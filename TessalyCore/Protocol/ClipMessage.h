#pragma once
// "clip": the computer's clipboard text changed.

#include <string>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct ClipMessage {
  std::string t{};
  std::string text{};

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("text", text);
  }
};

}  // namespace tessaly
