#pragma once
// "ctl-asked": a watcher asks for control.

#include <string>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct ControlAsked {
  std::string t{};
  // The watcher's session ID and name.
  std::string id{};
  std::string name{};

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("id", id);
    f("name", name);
  }
};

}  // namespace tessaly
