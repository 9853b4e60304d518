#include "TessalyCore/Capture/ScreenCompositor.h"
#include "TestSupport/Colours.h"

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

using namespace ::tessaly::test::colours;

class ScreenCompositorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The system lists the second screen first; the main one is 5.
    fakes.displays->setDisplays({
        {9, "Studio", {1440, -180, 1920, 1080}, DisplayMode{1920, 1080}, false},
        {5, "Built-in", {0, 0, 1440, 900}, DisplayMode{2880, 1800}, true},
    });
    ScreenCompositor::Handlers handlers;
    handlers.frames = [this](const PixelBufferRef& p, int64_t) { pictures.push_back(p); };
    handlers.audio = [this](const std::vector<uint8_t>& c) { chunks.push_back(c); };
    handlers.stopped = [this](const std::optional<std::string>& e) { stops.push_back(e); };
    compositor = std::make_shared<ScreenCompositor>(dispatcher, fakes.platform, control, std::move(handlers));
  }
  void TearDown() override { compositor->stop(); }
  // The compositor is driven from the control queue; with the virtual
  // dispatcher everything runs on the test's thread, so the test calls it
  // directly and runs what it posted.
  CaptureStatus start(CaptureSettings settings = {}) {
    auto status = compositor->start(settings);
    dispatcher.runUntilIdle();
    return status;
  }

  std::shared_ptr<FakeScreenStream> streamOf(uint32_t id) {
    for (auto& s : fakes.streams->running())
      if (s->filter().displayID == id) return s;
    return nullptr;
  }

  VirtualDispatcher dispatcher;
  FakeCapturePlatform fakes;
  std::shared_ptr<Executor> control = dispatcher.makeSerial("tessaly.capture-control");
  std::shared_ptr<ScreenCompositor> compositor;
  std::vector<PixelBufferRef> pictures;
  std::vector<std::vector<uint8_t>> chunks;
  std::vector<std::optional<std::string>> stops;
};

TEST_F(ScreenCompositorTest, OneScreenIsNotEnough) {
  fakes.displays->setDisplays({{5, "Built-in", {0, 0, 1440, 900}, DisplayMode{2880, 1800}, true}});
  auto status = start();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), CaptureError::displayNotFound);
  EXPECT_TRUE(fakes.streams->streams().empty());
}

TEST_F(ScreenCompositorTest, ChildrenMainFirstThenByIDOnlyTheFirstWithSound) {
  fakes.displays->setDisplays({{9, "C", {0, 0, 100, 100}, std::nullopt, false},
                               {3, "B", {100, 0, 100, 100}, std::nullopt, false},
                               {7, "A", {200, 0, 100, 100}, std::nullopt, true}});
  ASSERT_TRUE(start());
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

  AudioSample sound;
  sound.buffers.push_back(AudioBuffer{2, std::vector<uint8_t>(960 * 2 * 4, 0)});
  streamOf(7)->emitAudio(sound);
  dispatcher.runUntilIdle();
  EXPECT_EQ(chunks.size(), 1u);
}

TEST_F(ScreenCompositorTest, ComposesOnlyOnceEveryScreenHasAPictureAndSomethingChanged) {
  ASSERT_TRUE(start());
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
  // One screen changes: the next picture has the latest of both, and was
  // taken when that change was.
  const MonoTime changedAt = dispatcher.now();
  streamOf(9)->emitPicture(blue);
  dispatcher.advance(33ms);
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pixelAt(*pictures[1], 10, 300), red);
  EXPECT_EQ(pixelAt(*pictures[1], 2000, 100), blue);
  EXPECT_EQ(pictures[1]->captureTime(), changedAt);
}

// Only the changed screen is drawn anew; the rest comes from the picture
// composed before, never from whatever a reused pool buffer held.
TEST_F(ScreenCompositorTest, EachPictureShowsTheLatestOfEveryScreenAsBuffersAreReused) {
  ASSERT_TRUE(start());
  const uint32_t colours[] = {red, green, blue, 0x808080, 0x123456};
  uint32_t main = red, other = green;
  streamOf(5)->emitPicture(main);
  streamOf(9)->emitPicture(other);
  for (int i = 0; i < 6; ++i) {
    // One screen at a time, sometimes both.
    if (i % 3 != 1) streamOf(5)->emitPicture(main = colours[(i + 1) % 5]);
    if (i % 3 != 0) streamOf(9)->emitPicture(other = colours[(i + 3) % 5]);
    dispatcher.advance(33ms);
    ASSERT_EQ(pictures.size(), 1u) << "step " << i;
    const auto& p = *pictures.back();
    EXPECT_EQ(pixelAt(p, 10, 300), main) << "step " << i;
    EXPECT_EQ(pixelAt(p, 1645, 1233), main) << "step " << i;
    EXPECT_EQ(pixelAt(p, 1646, 0), other) << "step " << i;
    EXPECT_EQ(pixelAt(p, 3839, 1233), other) << "step " << i;
    EXPECT_EQ(pixelAt(p, 10, 205), 0u) << "step " << i;
    pictures.clear();  // its buffer goes back to the pool
  }
}

// Mirrored screens share their place: the later tile stays on top when
// only the earlier one changes, as when every tile is drawn.
TEST_F(ScreenCompositorTest, AChangedTileStaysUnderALaterOneThatOverlapsIt) {
  fakes.displays->setDisplays({{5, "Built-in", {0, 0, 1920, 1080}, DisplayMode{1920, 1080}, true},
                               {9, "Mirror", {0, 0, 1920, 1080}, DisplayMode{1920, 1080}, false},
                               {11, "Side", {1920, 0, 1920, 1080}, DisplayMode{1920, 1080}, false}});
  ASSERT_TRUE(start());
  streamOf(5)->emitPicture(red);
  streamOf(9)->emitPicture(green);
  streamOf(11)->emitPicture(blue);
  dispatcher.advance(33ms);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pixelAt(*pictures.back(), 100, 100), green);
  streamOf(5)->emitPicture(0x808080);
  dispatcher.advance(33ms);
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pixelAt(*pictures.back(), 100, 100), green);
  EXPECT_EQ(pixelAt(*pictures.back(), 2000, 100), blue);
}

TEST_F(ScreenCompositorTest, AtMostOnePicturePerTick) {
  ASSERT_TRUE(start());
  for (int i = 0; i < 10; ++i) {
    streamOf(5)->emitPicture(red);
    streamOf(9)->emitPicture(green);
  }
  dispatcher.advance(33ms);
  EXPECT_EQ(pictures.size(), 1u);
}

TEST_F(ScreenCompositorTest, AfterStopNothingGoesOut) {
  ASSERT_TRUE(start());
  auto s5 = streamOf(5), s9 = streamOf(9);
  s5->emitPicture(red);
  s9->emitPicture(green);
  compositor->stop();
  EXPECT_TRUE(fakes.streams->running().empty());
  dispatcher.advance(1s);
  EXPECT_TRUE(pictures.empty());
  s9->emitStop("late");
  dispatcher.runUntilIdle();
  EXPECT_TRUE(stops.empty());
  EXPECT_TRUE(compositor->children().empty());
}

TEST_F(ScreenCompositorTest, ChildStopIsReportedWhileRunning) {
  ASSERT_TRUE(start());
  streamOf(9)->emitStop("unplugged");
  dispatcher.runUntilIdle();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0], "unplugged");
}

TEST_F(ScreenCompositorTest, ChildFailureStopsTheOthersAndIsPassedOn) {
  fakes.streams->setStartFailure(9, "refused");
  auto status = start();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "refused");
  EXPECT_TRUE(fakes.streams->running().empty());
  EXPECT_TRUE(compositor->children().empty());
}

TEST_F(ScreenCompositorTest, OneSettingsValueReachesEveryChild) {
  const CaptureSettings first{false, false, {4}};
  ASSERT_TRUE(start(first));
  for (auto& child : compositor->children()) EXPECT_EQ(child->settings(), first);
  for (auto& s : fakes.streams->running()) {
    EXPECT_FALSE(s->configuration().showsCursor);
    EXPECT_EQ(s->filter().excludedWindowIDs, std::vector<uint32_t>{});  // window 4 is not on screen
  }

  // A new list alone reaches the filters only when asked to.
  const CaptureSettings second{false, false, {4, 2}};
  compositor->apply(second, false);
  for (auto& s : fakes.streams->running()) EXPECT_TRUE(s->filterUpdates().empty());
  compositor->apply(second, true);
  for (auto& child : compositor->children()) EXPECT_EQ(child->excludedWindowIDs(), (std::vector<uint32_t>{4, 2}));
  for (auto& s : fakes.streams->running()) EXPECT_EQ(s->filterUpdates().size(), 1u);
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
  ScreenCompositor::Handlers handlers;
  handlers.frames = [&](const PixelBufferRef& p, int64_t) {
    std::lock_guard lock(sizesLock);
    sizes.insert({p->width(), p->height()});
  };
  // The test's thread stands in for the control queue: it alone drives the
  // compositor.
  auto compositor = std::make_shared<ScreenCompositor>(dispatcher, fakes.platform,
                                                       dispatcher.makeSerial("tessaly.capture-control"),
                                                       std::move(handlers));
  std::thread feeder([&] {
    while (!done) {
      for (auto& s : fakes.streams->running()) s->emitPicture(red);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 40; ++i) {
    fakes.displays->setDisplays(arrangements[i % 2]);
    ASSERT_TRUE(compositor->start({}));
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
