#pragma once
// The audio chunk of the "audio" data channel: 48 kHz, two channels, signed
// 16-bit little-endian, left and right interleaved, 960 sample frames (20 ms,
// 3840 bytes) per chunk, no header.

#include <cstdint>
#include <vector>

namespace tessaly {

struct PCM {
  static constexpr int sampleRate = 48000;
  static constexpr int channels = 2;
  static constexpr int samplesPerFrame = 960;
  static constexpr int bytesPerFrame = 3840;

  // Splits interleaved samples into `channels` lists; below 2 channels the
  // input is one channel as it is.
  static std::vector<std::vector<float>> deinterleave(const std::vector<float>& samples, int channels);
  // Interleaved 16-bit stereo from float channels: as many frames as the
  // shortest channel has, mono played on both sides, channels beyond the
  // second ignored.
  static std::vector<int16_t> interleavedInt16(const std::vector<std::vector<float>>& planar);
  // One float sample in [-1, 1] as a 16-bit sample: clamped, scaled by 32767
  // and rounded halves away from zero. A value that is not a number is
  // silence.
  static int16_t toInt16(float x);
};

}  // namespace tessaly
