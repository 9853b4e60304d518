#pragma once
// "lock": whether the screen is locked.

#include <string>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct LockState {
  std::string t{};
  bool locked = false;

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("locked", locked);
  }
};

}  // namespace tessaly
