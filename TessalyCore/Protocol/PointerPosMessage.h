#pragma once
// "pointer-pos": where the pointer is, sent on the "pointer" channel.

#include <cstdint>
#include <optional>
#include <string>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct PointerPosMessage {
  // Decimal places `x` and `y` are written with.
  static constexpr int places = 5;

  std::string t{};
  // The display the position refers to; absent when there is none (and `x`
  // and `y` are then 0).
  std::optional<int64_t> d{};
  // Fractions 0 to 1 of the shown picture, written rounded to `places`
  // decimals, halves away from zero.
  double x = 0;
  double y = 0;
  // The host-wide pointer sequence number.
  int64_t n = 0;

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("d", d);
    f("x", x, json::Rounded<places>{});
    f("y", y, json::Rounded<places>{});
    f("n", n);
  }
};

}  // namespace tessaly
