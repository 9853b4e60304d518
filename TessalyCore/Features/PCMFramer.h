#pragma once
// Cuts interleaved 16-bit stereo samples into chunks of exactly 3840 bytes,
// keeping the rest for the next push. Owned by one audio queue; no lock.

#include <cstdint>
#include <vector>

namespace tessaly {

struct PCMFramer {
  // Interleaved samples that have not filled a chunk yet (at most 1919
  // between pushes).
  std::vector<int16_t> pending;

  // Appends `samples` and returns every chunk completed, in order.
  std::vector<std::vector<uint8_t>> push(const std::vector<int16_t>& samples);
  void reset();
};

}  // namespace tessaly
