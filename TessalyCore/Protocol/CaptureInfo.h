#pragma once
// "capture": the capturer's current mode, told to a viewer after "hello".

#include <string>
#include <utility>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct CaptureInfo {
  std::string t = "capture";
  std::string mode{};

  explicit CaptureInfo(std::string mode) : mode(std::move(mode)) {}

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("mode", mode);
  }
};

}  // namespace tessaly
