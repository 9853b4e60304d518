#include "TessalyCore/Capture/LegacyDisplayCapturer.h"
#include "TestSupport/Colours.h"

#include <gtest/gtest.h>

#include <thread>

#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/FakeCapturePlatform.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using test::FakeCapturePlatform;
using test::pixelAt;
using test::solidPicture;

using namespace ::tessaly::test::colours;

CursorImage greenCursor(int size, Point hotSpot) {
  CursorImage c;
  c.width = c.height = size;
  c.hotX = hotSpot.x;
  c.hotY = hotSpot.y;
  c.argb.assign(static_cast<size_t>(size * size), 0xff00ff00);
  return c;
}

class LegacyDisplayCapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes.displays->setDisplays({{1, "Main", {0, 0, 1920, 1080}, DisplayMode{1920, 1080}, true},
                                 {2, "Retina", {1920, 0, 1440, 900}, DisplayMode{2880, 1800}, false}});
    capturer = std::make_shared<LegacyDisplayCapturer>(dispatcher, fakes.platform);
    capturer->setFrameHandler([this](const PixelBufferRef& p, int64_t ns) {
      pictures.push_back(p);
      times.push_back(ns);
    });
  }
  void TearDown() override { capturer->stop(); }

  VirtualDispatcher dispatcher;
  FakeCapturePlatform fakes;
  std::shared_ptr<LegacyDisplayCapturer> capturer;
  std::vector<PixelBufferRef> pictures;
  std::vector<int64_t> times;
};

TEST(LegacyDisplayCapturerInterval, WholeMillisecondsPerRate) {
  struct Case {
    int fps;
    Duration expected;
  };
  for (auto c : std::vector<Case>{{12, 83ms}, {30, 33ms}, {1, 1000ms}, {0, 1000ms}, {-5, 1000ms}, {1000, 1ms}, {5000, 1ms}})
    EXPECT_EQ(LegacyDisplayCapturer::interval(c.fps), c.expected) << c.fps;
}

TEST_F(LegacyDisplayCapturerTest, FirstPictureAtOnceThenOnePerInterval) {
  fakes.images->setImage(1, solidPicture(1920, 1080, red));
  capturer->start(1, 2560, 12);
  dispatcher.runUntilIdle();
  ASSERT_EQ(pictures.size(), 1u);
  dispatcher.advance(82ms);
  EXPECT_EQ(pictures.size(), 1u);
  dispatcher.advance(1ms);
  EXPECT_EQ(pictures.size(), 2u);
  dispatcher.advance(83ms * 10);
  EXPECT_EQ(pictures.size(), 12u);
  EXPECT_EQ(times[1] - times[0], 83'000'000);
  // Each picture carries the moment its image was taken.
  EXPECT_EQ(pictures[1]->captureTime() - pictures[0]->captureTime(), 83ms);
  EXPECT_EQ(pictures[1]->captureTime().time_since_epoch(), std::chrono::nanoseconds(times[1]));
  // Buffers that were let go are used again.
  pictures.clear();
  dispatcher.advance(1s);
  EXPECT_LE(capturer->poolSize().first, 1920);
}

TEST_F(LegacyDisplayCapturerTest, UnscaledPicturesAreExactCopies) {
  auto image = solidPicture(1920, 1080, black);
  reinterpret_cast<uint32_t*>(image->row(100))[100] = white;
  fakes.images->setImage(1, image);
  capturer->start(1, 2560, 12);
  dispatcher.runUntilIdle();
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0]->width(), 1920);
  EXPECT_EQ(pictures[0]->height(), 1080);
  EXPECT_EQ(pixelAt(*pictures[0], 100, 100), white);
  EXPECT_EQ(pixelAt(*pictures[0], 101, 100), black);
  EXPECT_EQ(pixelAt(*pictures[0], 100, 101), black);
}

TEST_F(LegacyDisplayCapturerTest, LargeImagesAreScaledToTheCap) {
  auto image = solidPicture(2880, 1800, red);
  for (int y = 0; y < 1800; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(image->row(y));
    std::fill(row + 1440, row + 2880, blue);
  }
  fakes.images->setImage(2, image);
  capturer->start(2, 2560, 12);
  dispatcher.runUntilIdle();
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0]->width(), 2560);
  EXPECT_EQ(pictures[0]->height(), 1600);
  EXPECT_EQ(capturer->poolSize(), std::make_pair(2560, 1600));
  EXPECT_EQ(pixelAt(*pictures[0], 10, 10), red);
  EXPECT_EQ(pixelAt(*pictures[0], 1270, 800), red);
  EXPECT_EQ(pixelAt(*pictures[0], 1290, 800), blue);
  EXPECT_EQ(pixelAt(*pictures[0], 2559, 1599), blue);
}

TEST_F(LegacyDisplayCapturerTest, PointerDrawnWithItsHotSpotOnThePointer) {
  // The Retina display at full resolution: two pixels per point.
  fakes.images->setImage(2, solidPicture(2880, 1800, black));
  fakes.images->setCursor(greenCursor(8, {4, 4}));
  fakes.images->setPointer(Point{1920, 0});  // the display's top-left corner
  capturer->start(2, 2880, 12);
  dispatcher.runUntilIdle();
  ASSERT_EQ(pictures.size(), 1u);
  // The image's corner lands 4 x 2 pixels left of and above the picture's.
  EXPECT_EQ(pixelAt(*pictures[0], 0, 0), green);
  EXPECT_EQ(pixelAt(*pictures[0], 7, 7), green);
  EXPECT_EQ(pixelAt(*pictures[0], 8, 8), black);

  fakes.images->setPointer(Point{1920 + 100, 50});
  dispatcher.advance(83ms);
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pixelAt(*pictures[1], 192, 92), green);   // (100-4)*2, (50-4)*2
  EXPECT_EQ(pixelAt(*pictures[1], 207, 107), green);  // last pixel of the 16 x 16 image
  EXPECT_EQ(pixelAt(*pictures[1], 208, 108), black);
  EXPECT_EQ(pixelAt(*pictures[1], 191, 91), black);
}

TEST_F(LegacyDisplayCapturerTest, PointerLeftOutWhenOffTheDisplayOrNotWanted) {
  fakes.images->setImage(1, solidPicture(1920, 1080, black));
  fakes.images->setCursor(greenCursor(8, {0, 0}));
  fakes.images->setPointer(Point{1920 + 5, 5});  // on the other display
  capturer->start(1, 2560, 12);
  dispatcher.runUntilIdle();
  fakes.images->setPointer(Point{5, 5});
  capturer->setDrawsCursor(false);
  dispatcher.advance(83ms);
  capturer->setDrawsCursor(true);
  dispatcher.advance(83ms);
  ASSERT_EQ(pictures.size(), 3u);
  EXPECT_EQ(pixelAt(*pictures[0], 1915, 5), black);
  EXPECT_EQ(pixelAt(*pictures[1], 5, 5), black);
  EXPECT_EQ(pixelAt(*pictures[2], 5, 5), green);
}

TEST_F(LegacyDisplayCapturerTest, PointerImageIsReadTenTimesASecondNotPerPicture) {
  fakes.images->setImage(1, solidPicture(64, 64, black));
  int count = 0;
  capturer->setFrameHandler([&](const PixelBufferRef&, int64_t) { ++count; });
  capturer->start(1, 2560, 30);
  dispatcher.runUntilIdle();
  int before = fakes.images->cursorReads();
  dispatcher.advance(1s);
  EXPECT_EQ(fakes.images->cursorReads() - before, 10);
  EXPECT_EQ(count, 1 + 30);  // 33 ms apart
}

TEST_F(LegacyDisplayCapturerTest, NoImageNoPictureButTheTimerGoesOn) {
  capturer->start(1, 2560, 12);
  dispatcher.advance(1s);
  EXPECT_TRUE(pictures.empty());
  EXPECT_GE(fakes.images->imagesTaken(), 12);
  fakes.images->setImage(1, solidPicture(64, 64, black));
  dispatcher.advance(100ms);
  EXPECT_EQ(pictures.size(), 1u);
}

TEST_F(LegacyDisplayCapturerTest, NewSizeMakesANewPool) {
  fakes.images->setImage(1, solidPicture(640, 480, black));
  capturer->start(1, 2560, 12);
  dispatcher.runUntilIdle();
  EXPECT_EQ(capturer->poolSize(), std::make_pair(640, 480));
  fakes.images->setImage(1, solidPicture(800, 600, black));
  dispatcher.advance(83ms);
  EXPECT_EQ(capturer->poolSize(), std::make_pair(800, 600));
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[1]->width(), 800);
}

TEST_F(LegacyDisplayCapturerTest, StopRightAfterStartFromAnotherThreadLeavesNothingRunning) {
  fakes.images->setImage(1, solidPicture(64, 64, black));
  capturer->start(1, 2560, 12);
  std::thread other([&] { capturer->stop(); });
  other.join();
  dispatcher.advance(2s);
  EXPECT_TRUE(pictures.empty());
  EXPECT_FALSE(capturer->isRunning());
  // The pointer timer was made by the start's main-queue step and cancelled
  // by the stop's, which came after it.
  int reads = fakes.images->cursorReads();
  dispatcher.advance(2s);
  EXPECT_EQ(fakes.images->cursorReads(), reads);
}

TEST_F(LegacyDisplayCapturerTest, RestartReplacesTheRunningCapture) {
  fakes.images->setImage(1, solidPicture(64, 64, red));
  fakes.images->setImage(2, solidPicture(32, 32, blue));
  capturer->start(1, 2560, 12);
  dispatcher.runUntilIdle();
  capturer->start(2, 2560, 1);
  dispatcher.advance(1s);
  ASSERT_EQ(pictures.size(), 3u);  // display 1 once, then display 2 at once and after one second
  EXPECT_EQ(pictures[1]->width(), 32);
  EXPECT_EQ(pictures[2]->width(), 32);
  capturer->stop();
  int reads = fakes.images->cursorReads();
  dispatcher.advance(1s);
  EXPECT_EQ(fakes.images->cursorReads(), reads);
}

}  // namespace
}  // namespace tessaly
