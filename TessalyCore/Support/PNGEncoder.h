#pragma once
// Encodes straight-alpha RGBA pixels (4 bytes each, rows top to bottom,
// no padding) as a PNG file in memory, taken from libpng.

#include <cstdint>
#include <optional>
#include <vector>

namespace tessaly {

struct PNGEncoder {
  // Nothing for an empty picture, fewer bytes than width * height * 4, or a
  // failure of the encoder.
  static std::optional<std::vector<uint8_t>> encodeRGBA(int width, int height, const std::vector<uint8_t>& rgba);
};

}  // namespace tessaly
