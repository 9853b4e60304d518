#include "TessalyCore/Capture/ScreenCompositor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyCore/Support/AsioDispatcher.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/FakeCapturePlatform.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using test::FakeCapturePlatform;
using test::FakeScreenStream;
using test::pixelAt;

constexpr uint32_t red = 0xff0000, green = 0x00ff00, blue = 0x0000ff;

class ScreenCompositorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The system lists the second screen first; the main one is 5.
    fakes.displays->setDisplays({
        {9, "Studio", {1440, -180, 1920, 1080}, DisplayMode{1920, 1080}, false},
        {5, "Built-in", {0, 0, 1440, 900}, DisplayMode{2880, 1800}, true},
    });
    compositor = std::make_shared<ScreenCompositor>(dispatcher, fakes.platform);
    compositor->setFrameHandler([this](const PixelBufferRef& p, int64_t) { pictures.push_back(p); });
    compositor->setOnStopped([this](const std::optional<std::string>& e) { stops.push_back(e); });
  }
  void TearDown() override { compositor->stop(); }

  std::shared_ptr<FakeScreenStream> streamOf(uint32_t id) {
    for (auto& s : fakes.streams->running())
      if (s->filter().displayID == id) return s;
    return nullptr;
  }

  VirtualDispatcher dispatcher;
  FakeCapturePlatform fakes;
  std::shared_ptr<ScreenCompositor> compositor;
  std::vector<PixelBufferRef> pictures;
  std::vector<std::optional<std::string>> stops;
};

TEST_F(ScreenCompositorTest, OneScreenIsNotEnough) {
  fakes.displays->setDisplays({{5, "Built-in", {0, 0, 1440, 900}, DisplayMode{2880, 1800}, true}});
  auto failure = compositor->start();
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, CaptureError::displayNotFound);
  EXPECT_TRUE(fakes.streams->streams().empty());
}

TEST_F(ScreenCompositorTest, ChildrenMainFirstThenByIDOnlyTheFirstWithSound) {
  fakes.displays->setDisplays({{9, "C", {0, 0, 100, 100}, std::nullopt, false},
                               {3, "B", {100, 0, 100, 100}, std::nullopt, false},
                               {7, "A", {200, 0, 100, 100}, std::nullopt, true}});
  ASSERT_FALSE(compositor->start());
  auto children = compositor->children();
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0]->currentDisplay(), 7u);
  EXPECT_EQ(children[1]->currentDisplay(), 3u);
  EXPECT_EQ(children[2]->currentDisplay(), 9u);
  EXPECT_TRUE(children[0]->capturesAudio());
  EXPECT_FALSE(children[1]->capturesAudio());
  EXPECT_FALSE(children[2]->capturesAudio());
  EXPECT_TRUE(streamOf(7)->configuration().capturesAudio);
  EXPECT_FALSE(streamOf(3)->configuration().capturesAudio);

  std::vector<std::vector<uint8_t>> chunks;
  compositor->setAudioHandler([&](const std::vector<uint8_t>& c) { chunks.push_back(c); });
  AudioSample sound;
  sound.buffers.push_back(AudioBuffer{2, std::vector<uint8_t>(960 * 2 * 4, 0)});
  streamOf(7)->emitAudio(sound);
  dispatcher.runUntilIdle();
  EXPECT_EQ(chunks.size(), 1u);
}

TEST_F(ScreenCompositorTest, ComposesOnlyOnceEveryScreenHasAPictureAndSomethingChanged) {
  ASSERT_FALSE(compositor->start());
  ASSERT_EQ(compositor->layout()->width, 3840);
  ASSERT_EQ(compositor->layout()->height, 1234);
  streamOf(5)->emitPicture(red);
  dispatcher.advance(100ms);
  EXPECT_TRUE(pictures.empty());  // the second screen has none yet
  streamOf(9)->emitPicture(green);
  dispatcher.runUntilIdle();
  dispatcher.advance(33ms);
  ASSERT_EQ(pictures.size(), 1u);
  const auto& p = *pictures[0];
  EXPECT_EQ(p.width(), 3840);
  EXPECT_EQ(p.height(), 1234);
  // The main screen lower at the left, the other at the top right, black
  // where no screen is.
  EXPECT_EQ(pixelAt(p, 10, 300), red);
  EXPECT_EQ(pixelAt(p, 1645, 1233), red);
  EXPECT_EQ(pixelAt(p, 10, 205), 0u);
  EXPECT_EQ(pixelAt(p, 1000, 100), 0u);
  EXPECT_EQ(pixelAt(p, 1646, 0), green);
  EXPECT_EQ(pixelAt(p, 3839, 1233), green);

  // Nothing new: nothing goes out.
  dispatcher.advance(200ms);
  EXPECT_EQ(pictures.size(), 1u);
  // One screen changes: the next picture has the latest of both.
  streamOf(9)->emitPicture(blue);
  dispatcher.advance(33ms);
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pixelAt(*pictures[1], 10, 300), red);
  EXPECT_EQ(pixelAt(*pictures[1], 2000, 100), blue);
}

TEST_F(ScreenCompositorTest, AtMostOnePicturePerTick) {
  ASSERT_FALSE(compositor->start());
  for (int i = 0; i < 10; ++i) {
    streamOf(5)->emitPicture(red);
    streamOf(9)->emitPicture(green);
  }
  dispatcher.advance(33ms);
  EXPECT_EQ(pictures.size(), 1u);
}

TEST_F(ScreenCompositorTest, AfterStopNothingGoesOut) {
  ASSERT_FALSE(compositor->start());
  auto s5 = streamOf(5), s9 = streamOf(9);
  s5->emitPicture(red);
  s9->emitPicture(green);
  compositor->stop();
  EXPECT_TRUE(fakes.streams->running().empty());
  dispatcher.advance(1s);
  EXPECT_TRUE(pictures.empty());
  s9->emitStop("late");
  EXPECT_TRUE(stops.empty());
  EXPECT_TRUE(compositor->children().empty());
}

TEST_F(ScreenCompositorTest, ChildStopIsReportedWhileRunning) {
  ASSERT_FALSE(compositor->start());
  streamOf(9)->emitStop("unplugged");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0], "unplugged");
}

TEST_F(ScreenCompositorTest, ChildFailureStopsTheOthersAndIsPassedOn) {
  fakes.streams->setStartFailure(9, "refused");
  auto failure = compositor->start();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text(), "refused");
  EXPECT_TRUE(fakes.streams->running().empty());
  EXPECT_TRUE(compositor->children().empty());
}

TEST_F(ScreenCompositorTest, ExclusionsAreCopiedIntoTheChildren) {
  ASSERT_FALSE(compositor->start());
  compositor->setExcludedWindowIDs({4, 2});
  for (auto& child : compositor->children()) EXPECT_EQ(child->excludedWindowIDs(), (std::vector<uint32_t>{4, 2}));
}

// Stops and new starts with other screen arrangements while children keep
// delivering and the timer keeps composing on real threads: every picture
// has the size of one of the layouts, and nothing reads a layout or pool
// that is being replaced.
TEST(ScreenCompositorThreads, RestartsWhileComposing) {
  AsioDispatcher dispatcher(4);  // outlives the fakes, which hold its queues
  FakeCapturePlatform fakes;
  const std::vector<std::vector<test::FakeDisplay>> arrangements{
      {{1, "A", {0, 0, 320, 200}, std::nullopt, true}, {2, "B", {320, 0, 320, 200}, std::nullopt, false}},
      {{1, "A", {0, 0, 320, 200}, std::nullopt, true}, {2, "B", {0, 200, 640, 400}, std::nullopt, false}},
  };
  std::atomic<bool> done{false};
  std::mutex sizesLock;
  std::set<std::pair<int, int>> sizes;
  auto compositor = std::make_shared<ScreenCompositor>(dispatcher, fakes.platform);
  compositor->setFrameHandler([&](const PixelBufferRef& p, int64_t) {
    std::lock_guard lock(sizesLock);
    sizes.insert({p->width(), p->height()});
  });
  std::thread feeder([&] {
    while (!done) {
      for (auto& s : fakes.streams->running()) s->emitPicture(red);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 40; ++i) {
    fakes.displays->setDisplays(arrangements[i % 2]);
    ASSERT_FALSE(compositor->start());
    std::this_thread::sleep_for(5ms);
    compositor->stop();
  }
  done = true;
  feeder.join();
  std::lock_guard lock(sizesLock);
  for (const auto& s : sizes) EXPECT_TRUE(s == std::make_pair(640, 200) || s == std::make_pair(640, 600)) << s.first;
}

}  // namespace
}  // namespace tessaly
