#pragma once
// The modifier keys held down, as this system counts them: one bit per kind
// of key, the left and the right key alike. The bits are those of the
// viewer's modifier mask.

#include <cstdint>

namespace tessaly {

struct ModifierMask {
  ModifierMask() = delete;

  using Bits = uint32_t;
  static constexpr Bits shift = 1;
  static constexpr Bits control = 2;
  static constexpr Bits alt = 4;
  static constexpr Bits super = 8;
};

}  // namespace tessaly
