#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyCore/Features/PCM.h"
#include "TessalyCore/Features/PCMFramer.h"

namespace tessaly {
namespace {

std::vector<int16_t> ramp(size_t n, int start = 0) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(start + static_cast<int>(i));
  return v;
}

int16_t sampleOf(const std::vector<uint8_t>& chunk, size_t i) {
  return static_cast<int16_t>(chunk[2 * i] | (chunk[2 * i + 1] << 8));
}

TEST(PCMFramer, CutsChunksOf3840BytesAndKeepsTheRest) {
  PCMFramer framer;
  EXPECT_TRUE(framer.push(ramp(1919)).empty());
  auto chunks = framer.push({-2});
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0].size(), 3840u);
  EXPECT_TRUE(framer.pending.empty());
  // Little-endian samples in order, the one pushed last at the end.
  EXPECT_EQ(sampleOf(chunks[0], 0), 0);
  EXPECT_EQ(sampleOf(chunks[0], 1000), 1000);
  EXPECT_EQ(chunks[0][3838], 0xfe);
  EXPECT_EQ(chunks[0][3839], 0xff);

  chunks = framer.push(ramp(5000, 7));
  EXPECT_EQ(chunks.size(), 2u);
  EXPECT_EQ(framer.pending.size(), 1160u);
  EXPECT_EQ(sampleOf(chunks[1], 0), 7 + 1920);
}

TEST(PCMFramer, ResetDropsPendingSamples) {
  PCMFramer framer;
  framer.push(ramp(1000));
  framer.reset();
  auto chunks = framer.push(ramp(1920, 500));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(sampleOf(chunks[0], 0), 500);
}

TEST(PCM, ConvertsWithClampingAndRounding) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> in{1.5f, 1.0f, 0.5f, 0.0f, -0.5f, -1.0f, -2.0f, nan, std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity()};
  std::vector<int16_t> expected{32767, 32767, 16384, 0, -16384, -32767, -32767, 0, 32767, -32767};
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(PCM::toInt16(in[i]), expected[i]) << "sample " << i;
}

TEST(PCM, InterleavesShortestChannelMonoOnBothSides) {
  // Mono: each frame holds the sample twice.
  EXPECT_EQ(PCM::interleavedInt16({{0.5f, -0.5f}}), (std::vector<int16_t>{16384, 16384, -16384, -16384}));
  // Shortest channel wins: 480 and 470 samples give 470 frames.
  auto out = PCM::interleavedInt16({std::vector<float>(480, 0.25f), std::vector<float>(470, -0.25f)});
  EXPECT_EQ(out.size(), 940u);
  EXPECT_EQ(out[0], 8192);
  EXPECT_EQ(out[1], -8192);
  // Channels beyond the second are ignored.
  EXPECT_EQ(PCM::interleavedInt16({{0.0f}, {1.0f}, {-1.0f}}), (std::vector<int16_t>{0, 32767}));
  EXPECT_TRUE(PCM::interleavedInt16({}).empty());
}

TEST(PCM, DeinterleaveGivesFirstChannelsTheRemainder) {
  auto ch = PCM::deinterleave({1, 2, 3, 4, 5}, 2);
  EXPECT_EQ(ch, (std::vector<std::vector<float>>{{1, 3, 5}, {2, 4}}));
  EXPECT_EQ(PCM::deinterleave({1, 2, 3}, 1), (std::vector<std::vector<float>>{{1, 2, 3}}));
}

AudioBuffer floats(uint32_t channels, const std::vector<float>& samples) {
  AudioBuffer b;
  b.channels = channels;
  b.data.resize(samples.size() * 4);
  if (!samples.empty()) std::memcpy(b.data.data(), samples.data(), b.data.size());
  return b;
}

TEST(PlanarSamples, ReadsInterleavedAndSeparateBuffers) {
  AudioSample interleaved;
  interleaved.buffers = {floats(2, {0.1f, 0.2f, 0.3f, 0.4f})};
  EXPECT_EQ(ScreenCapturer::planarSamples(interleaved),
            (std::vector<std::vector<float>>{{0.1f, 0.3f}, {0.2f, 0.4f}}));

  AudioSample planar;
  planar.buffers = {floats(1, {0.1f, 0.2f}), AudioBuffer{1, {}}, floats(1, {0.3f, 0.4f})};
  EXPECT_EQ(ScreenCapturer::planarSamples(planar), (std::vector<std::vector<float>>{{0.1f, 0.2f}, {0.3f, 0.4f}}));

  // A trailing partial float is ignored.
  AudioSample odd;
  odd.buffers = {floats(1, {0.5f})};
  odd.buffers[0].data.push_back(0x7f);
  EXPECT_EQ(ScreenCapturer::planarSamples(odd), (std::vector<std::vector<float>>{{0.5f}}));
}

TEST(PlanarSamples, NothingWithoutData) {
  EXPECT_FALSE(ScreenCapturer::planarSamples(AudioSample{}));
  AudioSample empty;
  empty.buffers = {AudioBuffer{2, {}}, AudioBuffer{1, {}}};
  EXPECT_FALSE(ScreenCapturer::planarSamples(empty));
}

}  // namespace
}  // namespace tessaly
