#include "TessalyCore/Features/PCMFramer.h"

#include <cstddef>

#include "TessalyCore/Features/PCM.h"

namespace tessaly {

std::vector<std::vector<uint8_t>> PCMFramer::push(const std::vector<int16_t>& samples) {
  constexpr size_t perChunk = PCM::samplesPerFrame * PCM::channels;
  pending.insert(pending.end(), samples.begin(), samples.end());
  std::vector<std::vector<uint8_t>> chunks;
  size_t at = 0;
  while (pending.size() - at >= perChunk) {
    std::vector<uint8_t> chunk(PCM::bytesPerFrame);
    for (size_t i = 0; i < perChunk; ++i) {
      auto v = static_cast<uint16_t>(pending[at + i]);
      chunk[2 * i] = static_cast<uint8_t>(v & 0xff);
      chunk[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    chunks.push_back(std::move(chunk));
    at += perChunk;
  }
  if (at > 0) pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  return chunks;
}

void PCMFramer::reset() { pending.clear(); }

}  // namespace tessaly
