#pragma once
// "blackscreen": whether the black screen is on, and why not when it could
// not be switched on.

#include <optional>
#include <string>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct BlackScreenState {
  std::string t{};
  bool on = false;
  std::optional<std::string> error{};

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("on", on);
    f("error", error);
  }
};

}  // namespace tessaly
