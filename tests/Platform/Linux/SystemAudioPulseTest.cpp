// System sound from PulseAudio's default sink monitor, cut into chunks.
#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyCore/Features/PCM.h"
#include "TessalyCore/Features/PCMFramer.h"
#include "TessalyCore/Platform/Linux/SystemAudioSourcePulse.h"
#include "TessalyCore/Support/AsioDispatcher.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;

bool underTestEnvironment() { return std::getenv("TESSALY_IN_TEST_ENV") != nullptr; }

TEST(SystemAudioPulse, ToneIntoTheDefaultSinkComesOutAsChunks) {
  if (!SystemAudioSourcePulse::serverReachable()) {
    if (underTestEnvironment()) FAIL() << "the test environment has no PulseAudio server";
    GTEST_SKIP() << "no PulseAudio server";
  }
  AsioDispatcher dispatcher(2);
  auto queue = dispatcher.makeSerial("tessaly.audio");

  std::mutex lock;
  std::condition_variable changed;
  PCMFramer framer;
  size_t chunks = 0, loudChunks = 0;
  bool wrongSize = false;
  SystemAudioSourcePulse source;
  auto error = source.start(queue, [&](const AudioSample& sample) {
    auto planar = ScreenCapturer::planarSamples(sample);
    if (!planar) return;
    std::lock_guard l(lock);
    for (const auto& chunk : framer.push(PCM::interleavedInt16(*planar))) {
      ++chunks;
      wrongSize |= chunk.size() != 3840;
      int peak = 0;
      for (size_t i = 0; i + 1 < chunk.size(); i += 2)
        peak = std::max(peak, std::abs(static_cast<int16_t>(chunk[i] | (chunk[i + 1] << 8))));
      if (peak > 8000) ++loudChunks;
    }
    changed.notify_all();
  });
  ASSERT_FALSE(error) << *error;

  // A 440 Hz tone at half scale for up to three seconds.
  std::atomic<bool> done{false};
  std::thread player([&] {
    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    int err = 0;
    pa_simple* out = pa_simple_new(nullptr, "tessaly-test", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                                   nullptr, &err);
    if (!out) return;
    std::vector<int16_t> block(960 * 2);
    size_t t = 0;
    for (int n = 0; n < 150 && !done.load(); ++n) {
      for (size_t i = 0; i < 960; ++i, ++t) {
        auto v = static_cast<int16_t>(16384 * std::sin(2 * M_PI * 440 * static_cast<double>(t) / 48000));
        block[2 * i] = block[2 * i + 1] = v;
      }
      pa_simple_write(out, block.data(), block.size() * 2, &err);
    }
    pa_simple_free(out);
  });

  {
    std::unique_lock l(lock);
    changed.wait_for(l, 8s, [&] { return loudChunks >= 5; });
  }
  done = true;
  player.join();
  source.stop();
  std::lock_guard l(lock);
  EXPECT_GE(loudChunks, 5u) << "chunks seen: " << chunks;
  EXPECT_FALSE(wrongSize);
}

TEST(SystemAudioPulse, UnreachableServerFailsToStart) {
  AsioDispatcher dispatcher(1);
  SystemAudioSourcePulse source("unix:/nonexistent/pulse/native");
  auto error = source.start(dispatcher.makeSerial("tessaly.audio"), [](const AudioSample&) {});
  ASSERT_TRUE(error);
  EXPECT_FALSE(SystemAudioSourcePulse::serverReachable("unix:/nonexistent/pulse/native"));
}

}  // namespace
}  // namespace tessaly
