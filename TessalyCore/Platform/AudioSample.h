#pragma once
// One block of system sound as a capture service hands it over: a list of
// buffers, each holding 32-bit float samples (little-endian) of `channels`
// interleaved channels.

#include <cstdint>
#include <vector>

namespace tessaly {

struct AudioBuffer {
  uint32_t channels = 0;
  std::vector<uint8_t> data;  // empty: the buffer carries no data
};

struct AudioSample {
  bool valid = true;
  std::vector<AudioBuffer> buffers;
};

}  // namespace tessaly
