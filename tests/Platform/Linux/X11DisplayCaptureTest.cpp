// The display list and the fallback capturer on a real X server.
#include <gtest/gtest.h>
#include "TestSupport/Colours.h"

#include <condition_variable>
#include <mutex>

#include "TessalyCore/Capture/CapturePlatform.h"
#include "TessalyCore/Capture/LegacyDisplayCapturer.h"
#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyCore/Platform/SystemCaptureBackends.h"
#include "TessalyCore/Support/AsioDispatcher.h"
#include "TestSupport/FakeCapturePlatform.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/XvfbServer.h"
#include "TestSupport/XScreenPainter.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using test::pixelAt;

using namespace ::tessaly::test::colours;

// Collects pictures delivered on capture threads.
class PictureInbox {
 public:
  void add(const PixelBufferRef& p) {
    std::lock_guard lock(lock_);
    pictures_.push_back(p);
    changed_.notify_all();
  }
  // The n-th picture (counting from 1), waiting for it up to `timeout`.
  PixelBufferRef wait(size_t n, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, timeout, [&] { return pictures_.size() >= n; });
    return pictures_.size() >= n ? pictures_[n - 1] : nullptr;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<PixelBufferRef> pictures_;
};

TEST(X11Displays, TwoMonitorsAndAllScreens) {
  test::XvfbServer x(3840, 1080, true);
  if (!x.ok()) TESSALY_SKIP_WITHOUT(x.error());
  auto platform = CapturePlatform::make(makeSystemCaptureBackends(x.display()));
  auto list = platform->availableDisplays();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "LEFT");
  EXPECT_TRUE((*list)[0].main);
  EXPECT_EQ((*list)[0].width, 1920);
  EXPECT_EQ((*list)[0].height, 1080);
  EXPECT_EQ((*list)[1].name, "RIGHT");
  EXPECT_FALSE((*list)[1].main);
  EXPECT_EQ((*list)[2], (DisplayInfo{0, "All screens", 3840, 1080, false}));
  EXPECT_NE((*list)[0].id, (*list)[1].id);
  EXPECT_EQ(platform->screenRects(), (std::vector<Rect>{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}));
  EXPECT_EQ(platform->capturePixelHeight((*list)[1].id), 1080);
  EXPECT_TRUE(platform->facts().changeDrivenStream);
}

TEST(X11Displays, OneMonitorHasNoAllScreens) {
  test::XvfbServer x(1280, 720);
  if (!x.ok()) TESSALY_SKIP_WITHOUT(x.error());
  auto platform = CapturePlatform::make(makeSystemCaptureBackends(x.display()));
  auto list = platform->availableDisplays();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].width, 1280);
  EXPECT_TRUE((*list)[0].main);
}

TEST(X11Displays, UnreachableServerFailsTheListAndForbidsCapture) {
  auto platform = CapturePlatform::make(makeSystemCaptureBackends(":4242"));
  auto list = platform->availableDisplays();
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().text().find(":4242"), std::string::npos);
  EXPECT_FALSE(platform->displays->screenCaptureAllowed());
}

TEST(X11LegacyCapture, PicturesShowThePaintedPatternAndThePointer) {
  test::XvfbServer x(3840, 1080, true);
  if (!x.ok()) TESSALY_SKIP_WITHOUT(x.error());
  test::XScreenPainter painter(x.display());
  ASSERT_TRUE(painter.ok());
  painter.fill(0, 0, 1920, 1080, red);
  painter.fill(1920, 0, 1920, 1080, green);
  painter.fill(1920 + 100, 200, 50, 40, blue);
  painter.setSolidCursor(16, 0xffff, 0, 0xffff);
  painter.movePointer(1920 + 500, 400);

  auto platform = CapturePlatform::make(makeSystemCaptureBackends(x.display()));
  auto displays = platform->displays->shareableContent();
  ASSERT_TRUE(displays);
  const uint32_t right = displays->displays[1].id;

  AsioDispatcher dispatcher(2);
  PictureInbox inbox;
  auto capturer = std::make_shared<LegacyDisplayCapturer>(dispatcher, platform);
  capturer->setFrameHandler([&](const PixelBufferRef& p, int64_t) { inbox.add(p); });
  capturer->start(right, 2560, 30);
  // By the fifth picture the pointer image has been read on the main queue.
  auto picture = inbox.wait(5);
  capturer->stop();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width(), 1920);
  EXPECT_EQ(picture->height(), 1080);
  EXPECT_EQ(pixelAt(*picture, 10, 10), green);
  EXPECT_EQ(pixelAt(*picture, 100, 200), blue);
  EXPECT_EQ(pixelAt(*picture, 149, 239), blue);
  EXPECT_EQ(pixelAt(*picture, 150, 240), green);
  EXPECT_EQ(pixelAt(*picture, 500, 400), magenta);
  EXPECT_EQ(pixelAt(*picture, 515, 415), magenta);
  EXPECT_EQ(pixelAt(*picture, 516, 416), green);
  EXPECT_EQ(pixelAt(*picture, 499, 399), green);

  // Without the pointer wanted, the pictures have none.
  PictureInbox plain;
  capturer->setFrameHandler([&](const PixelBufferRef& p, int64_t) { plain.add(p); });
  capturer->setDrawsCursor(false);
  capturer->start(right, 2560, 30);
  auto without = plain.wait(2);
  capturer->stop();
  ASSERT_TRUE(without);
  EXPECT_EQ(pixelAt(*without, 500, 400), green);
}

TEST(X11LegacyCapture, ScaledToTheCap) {
  test::XvfbServer x(2880, 1800);
  if (!x.ok()) TESSALY_SKIP_WITHOUT(x.error());
  test::XScreenPainter painter(x.display());
  painter.fill(0, 0, 1440, 1800, red);
  painter.fill(1440, 0, 1440, 1800, blue);
  auto platform = CapturePlatform::make(makeSystemCaptureBackends(x.display()));
  AsioDispatcher dispatcher(2);
  PictureInbox inbox;
  auto capturer = std::make_shared<LegacyDisplayCapturer>(dispatcher, platform);
  capturer->setDrawsCursor(false);
  capturer->setFrameHandler([&](const PixelBufferRef& p, int64_t) { inbox.add(p); });
  capturer->start(platform->displays->mainDisplayID(), 2560, 12);
  auto picture = inbox.wait(1);
  capturer->stop();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width(), 2560);
  EXPECT_EQ(picture->height(), 1600);
  EXPECT_EQ(pixelAt(*picture, 5, 5), red);
  EXPECT_EQ(pixelAt(*picture, 2550, 1590), blue);
}

}  // namespace
}  // namespace tessaly
