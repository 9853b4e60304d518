#pragma once
// "pointer-shape": the pointer's picture and hot spot.

#include <cstdint>
#include <string>

#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Support/Base64URL.h"

namespace tessaly {

struct PointerShapeMessage {
  // The one binary value of the protocol written as standard Base64 with "="
  // padding instead of URL-safe Base64.
  struct StandardBase64 {
    static void encode(const Bytes& bytes, json::Value& out) { out = Base64URL::encodeStandard(bytes); }
  };

  std::string t{};
  // The picture as PNG bytes.
  Bytes png{};
  // Size in points.
  double w = 0;
  double h = 0;
  // Hot spot in points from the picture's top-left corner.
  double hx = 0;
  double hy = 0;
  // Pixels per point of the picture.
  int64_t s = 1;

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("png", png, StandardBase64{});
    f("w", w);
    f("h", h);
    f("hx", hx);
    f("hy", hy);
    f("s", s);
  }
};

}  // namespace tessaly
