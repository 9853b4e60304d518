// System sound from PulseAudio's default sink monitor, cut into chunks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyCore/Features/PCM.h"
#include "TessalyCore/Features/PCMFramer.h"
#include "TessalyLinux/SystemAudioSourcePulse.h"
#include "TessalyCore/Support/AsioDispatcher.h"
#include "SilentSoundServer.h"
#include "TestSupport/Latch.h"
#include "TestTone.h"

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
      if (test::chunkPeak(chunk) > 8000) ++loudChunks;
    }
    changed.notify_all();
  });
  ASSERT_FALSE(error) << *error;

  test::TonePlayer tone;

  {
    std::unique_lock l(lock);
    changed.wait_for(l, 8s, [&] { return loudChunks >= 5; });
  }
  tone.stop();
  source.stop();
  // Sound the source handed over before it stopped may still be on the
  // queue; it uses this test's locals, so let it run out first.
  test::Latch drained(1);
  queue->post([&] { drained.countDown(); });
  ASSERT_TRUE(drained.wait());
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

TEST(SystemAudioPulse, AServerThatNeverAnswersFailsTheStartInsteadOfHangingIt) {
  test::SilentSoundServer silent;
  ASSERT_TRUE(silent.ok());
  AsioDispatcher dispatcher(1);
  SystemAudioSourcePulse source(silent.address(), 300ms);
  auto error = source.start(dispatcher.makeSerial("tessaly.audio"), [](const AudioSample&) {});
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("did not answer within 300 ms"), std::string::npos) << *error;
  EXPECT_FALSE(SystemAudioSourcePulse::serverReachable(silent.address(), 300ms));
}

}  // namespace
}  // namespace tessaly
