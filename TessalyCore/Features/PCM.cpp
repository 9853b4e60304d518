#include "TessalyCore/Features/PCM.h"

#include <algorithm>
#include <cmath>

namespace tessaly {

std::vector<std::vector<float>> PCM::deinterleave(const std::vector<float>& samples, int channels) {
  if (channels < 2) return {samples};
  std::vector<std::vector<float>> out(static_cast<size_t>(channels));
  const size_t n = samples.size(), c = static_cast<size_t>(channels);
  for (size_t ch = 0; ch < c; ++ch) {
    out[ch].reserve(n / c + 1);
    for (size_t i = ch; i < n; i += c) out[ch].push_back(samples[i]);
  }
  return out;
}

int16_t PCM::toInt16(float x) {
  if (std::isnan(x)) return 0;
  if (x >= 1.0f) return 32767;
  double v = std::max(static_cast<double>(x), -1.0) * 32767.0;
  return static_cast<int16_t>(std::round(v));
}

std::vector<int16_t> PCM::interleavedInt16(const std::vector<std::vector<float>>& planar) {
  if (planar.empty()) return {};
  size_t frames = planar[0].size();
  for (const auto& ch : planar) frames = std::min(frames, ch.size());
  const auto& left = planar[0];
  const auto& right = planar.size() >= 2 ? planar[1] : planar[0];
  std::vector<int16_t> out;
  out.reserve(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    out.push_back(toInt16(left[i]));
    out.push_back(toInt16(right[i]));
  }
  return out;
}

}  // namespace tessaly
