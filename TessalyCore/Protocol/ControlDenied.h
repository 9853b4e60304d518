#pragma once
// "ctl-denied": a watcher's request for control was refused.

#include <string>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct ControlDenied {
  std::string t{};

  template <class V>
  void fields(V& f) {
    f("t", t);
  }
};

}  // namespace tessaly
