// The screen capturer on a real X server: the damage-driven MIT-SHM stream,
// the pointer, all screens, system sound, and a server that goes away.
#include <gtest/gtest.h>
#include "TestSupport/Colours.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "TessalyCore/Capture/CapturePlatform.h"
#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyLinux/ScreenStreamX11.h"
#include "TessalyLinux/SystemAudioSourcePulse.h"
#include "TessalyCore/Platform/SystemCaptureBackends.h"
#include "TessalyCore/Support/AsioDispatcher.h"
#include "TestSupport/FakeCapturePlatform.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/XvfbServer.h"
#include "SilentSoundServer.h"
#include "TestTone.h"
#include "TestSupport/XScreenPainter.h"

// Last: Xlib's macros would reach into the headers above.
#include <X11/Xlib.h>

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::pixelAt;

using namespace ::tessaly::test::colours;

// Pictures delivered on capture threads, with their arrival times.
class StreamInbox {
 public:
  void add(const PixelBufferRef& p) {
    std::lock_guard lock(lock_);
    pictures_.push_back(p);
    arrivals_.push_back(Clock::now());
    changed_.notify_all();
  }
  size_t count() {
    std::lock_guard lock(lock_);
    return pictures_.size();
  }
  // The n-th picture (from 1), waiting up to `timeout` for it.
  PixelBufferRef wait(size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, timeout, [&] { return pictures_.size() >= n; });
    return pictures_.size() >= n ? pictures_[n - 1] : nullptr;
  }
  // The first picture after the n-th for which `ok` holds.
  PixelBufferRef waitFor(size_t after, const std::function<bool(const PixelBuffer&)>& ok, Clock::time_point* at,
                         std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(lock_);
    size_t seen = after;
    PixelBufferRef found;
    changed_.wait_for(lock, timeout, [&] {
      for (; seen < pictures_.size(); ++seen)
        if (ok(*pictures_[seen])) {
          found = pictures_[seen];
          if (at) *at = arrivals_[seen];
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<PixelBufferRef> pictures_;
  std::vector<Clock::time_point> arrivals_;
};

class X11ScreenCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TESSALY_MAX_EDGE");
  }
  void TearDown() override {
    if (capturer) stop();
  }
  // Starts capture and waits for the start's completion on the main queue.
  CaptureStatus start(uint32_t displayID) {
    std::promise<CaptureStatus> done;
    capturer->start(displayID, [&](const CaptureStatus& s) { done.set_value(s); });
    auto outcome = done.get_future();
    if (outcome.wait_for(20s) != std::future_status::ready)
      return unexpected(CaptureFailure::platform("the start did not complete"));
    return outcome.get();
  }
  // Stops capture; false when the stop did not complete.
  bool stop() {
    std::promise<void> done;
    capturer->stop([&] { done.set_value(); });
    return done.get_future().wait_for(20s) == std::future_status::ready;
  }
  // Starts the server, paints LEFT red and RIGHT green with a blue square,
  // and makes a capturer on it.
  void setUpScreen(int width, int height, bool twoMonitors) {
    x = std::make_unique<test::XvfbServer>(width, height, twoMonitors);
    if (!x->ok()) return;
    painter = std::make_unique<test::XScreenPainter>(x->display());
    painter->fill(0, 0, width, height, red);
    if (twoMonitors) {
      painter->fill(width / 2, 0, width / 2, height, green);
      painter->fill(width / 2 + 100, 200, 50, 40, blue);
    }
    painter->movePointer(width - 1, height - 1);
    platform = CapturePlatform::make(makeSystemCaptureBackends(x->display()));
    capturer = ScreenCapturer::make(dispatcher, platform);
    capturer->setFrameHandler([this](const PixelBufferRef& p, int64_t) { inbox.add(p); });
  }
  // Runs xrandr on the test's server; true when it succeeded.
  bool xrandr(const std::string& arguments) {
    return std::system(("DISPLAY=" + x->display() + " xrandr " + arguments + " >/dev/null 2>&1").c_str()) == 0;
  }
  // Records the capturer's stop and waits for it.
  void watchStop() {
    capturer->setOnStopped([this](const std::optional<std::string>& e) {
      std::lock_guard l(stopLock);
      stopError = e.value_or("no error");
      stopped.notify_all();
    });
  }
  std::optional<std::string> waitForStop() {
    std::unique_lock l(stopLock);
    stopped.wait_for(l, 20s, [&] { return stopError.has_value(); });
    return stopError;
  }
  uint32_t displayNamed(const std::string& name) {
    auto list = platform->availableDisplays();
    for (const auto& d : *list)
      if (d.name == name) return d.id;
    return 0;
  }

  AsioDispatcher dispatcher{4};
  std::unique_ptr<test::XvfbServer> x;
  std::unique_ptr<test::XScreenPainter> painter;
  std::shared_ptr<CapturePlatform> platform;
  std::shared_ptr<ScreenCapturer> capturer;
  StreamInbox inbox;
  std::mutex stopLock;
  std::condition_variable stopped;
  std::optional<std::string> stopError;
};

TEST_F(X11ScreenCapture, OneDisplayOnlyChangesMakePictures) {
  setUpScreen(3840, 1080, true);
  if (!x->ok()) TESSALY_SKIP_WITHOUT(x->error());
  const uint32_t right = displayNamed("RIGHT");
  ASSERT_TRUE(start(right));
  EXPECT_EQ(capturer->captureMode(), "ScreenCaptureKit");

  auto first = inbox.wait(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width(), 1920);
  EXPECT_EQ(first->height(), 1080);
  EXPECT_EQ(pixelAt(*first, 10, 10), green);
  EXPECT_EQ(pixelAt(*first, 100, 200), blue);
  EXPECT_EQ(pixelAt(*first, 149, 239), blue);
  EXPECT_EQ(pixelAt(*first, 150, 240), green);

  // A still screen, and a change on the other display, make no picture.
  // The change elsewhere reaches the stream before the change here (its
  // damage comes first on the stream's connection), so when the picture of
  // the change here is the very next one, nothing came in between.
  painter->fill(300, 300, 100, 100, yellow);
  const auto beforePaint = Clock::now();
  painter->fill(1920 + 500, 600, 64, 32, yellow);
  Clock::time_point arrived;
  auto changed = inbox.waitFor(
      1, [](const PixelBuffer& p) { return pixelAt(p, 500, 600) == yellow; }, &arrived);
  ASSERT_TRUE(changed);
  EXPECT_EQ(inbox.wait(2), changed);
  EXPECT_EQ(pixelAt(*changed, 563, 631), yellow);
  EXPECT_EQ(pixelAt(*changed, 564, 632), green);
  EXPECT_EQ(pixelAt(*changed, 300, 300), green);
  // The picture carries the moment it was grabbed, after the paint began
  // and before it reached the handler (the time in between is a figure of
  // the capture benchmark).
  EXPECT_GE(changed->captureTime(), beforePaint);
  EXPECT_LE(changed->captureTime(), arrived);
  EXPECT_EQ(capturer->framesDelivered(), static_cast<int>(inbox.count()));
}

TEST_F(X11ScreenCapture, PointerDrawnWhereXTestPutIt) {
  setUpScreen(3840, 1080, true);
  if (!x->ok()) TESSALY_SKIP_WITHOUT(x->error());
  painter->setSolidCursor(16, 0xffff, 0, 0xffff);
  painter->movePointer(1920 + 300, 200);
  const uint32_t right = displayNamed("RIGHT");
  ASSERT_TRUE(start(right));
  auto at = [](int px, int py) {
    return [px, py](const PixelBuffer& p) { return pixelAt(p, px, py) == magenta; };
  };
  auto withPointer = inbox.waitFor(0, at(300, 200), nullptr);
  ASSERT_TRUE(withPointer);
  EXPECT_EQ(pixelAt(*withPointer, 315, 215), magenta);
  EXPECT_EQ(pixelAt(*withPointer, 316, 216), green);

  // Moving the pointer alone makes a new picture.
  size_t before = inbox.count();
  painter->movePointer(1920 + 600, 500);
  auto moved = inbox.waitFor(before, at(600, 500), nullptr);
  ASSERT_TRUE(moved);
  EXPECT_EQ(pixelAt(*moved, 300, 200), green);

  before = inbox.count();
  capturer->setShowsCursor(false);
  auto without = inbox.waitFor(
      before, [](const PixelBuffer& p) { return pixelAt(p, 600, 500) == green; }, nullptr);
  ASSERT_TRUE(without);
}

TEST_F(X11ScreenCapture, AllScreensShowsBothMonitorsInPlace) {
  setUpScreen(3840, 1080, true);
  if (!x->ok()) TESSALY_SKIP_WITHOUT(x->error());
  ASSERT_TRUE(start(ScreenCapturer::allScreens));
  auto picture = inbox.wait(1);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width(), 3840);
  EXPECT_EQ(picture->height(), 1080);
  EXPECT_EQ(pixelAt(*picture, 10, 10), red);
  EXPECT_EQ(pixelAt(*picture, 1919, 1079), red);
  EXPECT_EQ(pixelAt(*picture, 1920, 0), green);
  EXPECT_EQ(pixelAt(*picture, 1920 + 100, 200), blue);
  EXPECT_EQ(pixelAt(*picture, 1920 + 150, 240), green);

  const size_t before = inbox.count();
  painter->fill(10, 10, 20, 20, yellow);
  auto changed = inbox.waitFor(
      before, [](const PixelBuffer& p) { return pixelAt(p, 15, 15) == yellow; }, nullptr);
  ASSERT_TRUE(changed);
  EXPECT_EQ(pixelAt(*changed, 1920 + 100, 200), blue);
}

TEST_F(X11ScreenCapture, PicturesScaledToTheEdgeSetting) {
  setUpScreen(3840, 2160, false);
  if (!x->ok()) TESSALY_SKIP_WITHOUT(x->error());
  painter->fill(1920, 0, 1920, 2160, blue);
  setenv("TESSALY_MAX_EDGE", "1920", 1);
  ASSERT_TRUE(start(platform->displays->mainDisplayID()));
  auto picture = inbox.wait(1);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width(), 1920);
  EXPECT_EQ(picture->height(), 1080);
  EXPECT_EQ(pixelAt(*picture, 100, 500), red);
  EXPECT_EQ(pixelAt(*picture, 1800, 500), blue);
}

TEST_F(X11ScreenCapture, ServerGoingAwayStopsTheStream) {
  setUpScreen(1280, 720, false);
  if (!x->ok()) TESSALY_SKIP_WITHOUT(x->error());
  watchStop();
  ASSERT_TRUE(start(platform->displays->mainDisplayID()));
  ASSERT_TRUE(inbox.wait(1));
  painter.reset();
  x.reset();  // the server ends
  auto error = waitForStop();
  ASSERT_TRUE(error);
  EXPECT_FALSE(capturer->isCapturing());
  EXPECT_EQ(capturer->lastError(), error);
  // Letting the dead stream go does not hang the capture's control queue.
  EXPECT_TRUE(stop());
}

TEST_F(X11ScreenCapture, PicturesFollowAChangeOfScreenSize) {
  setUpScreen(1920, 1080, false);
  if (!x->ok()) TESSALY_SKIP_WITHOUT(x->error());
  watchStop();
  ASSERT_TRUE(start(platform->displays->mainDisplayID()));
  auto first = inbox.wait(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width(), 1920);

  // Each size in turn: the pictures take it, and what is painted near the
  // new bottom-right corner is there in them.
  struct Step {
    const char* mode;
    int width, height;
  };
  ASSERT_TRUE(xrandr("--newmode small 0 1280 0 0 0 720 0 0 0") && xrandr("--addmode screen small"));
  for (auto step : {Step{"small", 1280, 720}, Step{"1920x1080", 1920, 1080}}) {
    SCOPED_TRACE(step.mode);
    const size_t before = inbox.count();
    ASSERT_TRUE(xrandr(std::string("--output screen --mode ") + step.mode));
    const int mx = step.width - 40, my = step.height - 30;
    painter->fill(mx, my, 20, 20, yellow);
    auto resized = inbox.waitFor(
        before,
        [&](const PixelBuffer& p) {
          return p.width() == step.width && p.height() == step.height && pixelAt(p, mx + 10, my + 10) == yellow;
        },
        nullptr);
    ASSERT_TRUE(resized);
    EXPECT_NE(pixelAt(*resized, mx - 1, my - 1), yellow);
    EXPECT_NE(pixelAt(*resized, mx + 20, my + 20), yellow);
  }
  EXPECT_TRUE(capturer->isCapturing());
  EXPECT_FALSE(stopError);
}

TEST_F(X11ScreenCapture, PicturesFollowAMonitorDefinedAnew) {
  setUpScreen(3840, 1080, true);
  if (!x->ok()) TESSALY_SKIP_WITHOUT(x->error());
  watchStop();
  const uint32_t right = displayNamed("RIGHT");
  ASSERT_TRUE(start(right));
  auto first = inbox.wait(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width(), 1920);

  // RIGHT is defined again, 1000 pixels wide at the same place.
  const size_t before = inbox.count();
  ASSERT_TRUE(xrandr("--delmonitor RIGHT") && xrandr("--setmonitor RIGHT 1000/264x1080/286+1920+0 none"));
  painter->fill(1920 + 960, 500, 40, 40, yellow);
  auto redefined = inbox.waitFor(
      before, [](const PixelBuffer& p) { return p.width() == 1000 && pixelAt(p, 125, 220) == blue; }, nullptr);
  ASSERT_TRUE(redefined);
  EXPECT_EQ(redefined->height(), 1080);
  EXPECT_EQ(pixelAt(*redefined, 980, 520), yellow);
  EXPECT_EQ(pixelAt(*redefined, 500, 540), green);
  EXPECT_FALSE(stopError);
}

TEST_F(X11ScreenCapture, AScaledPictureKeepsItsEdgeAndShowsTheNewScreenSize) {
  setUpScreen(1920, 1080, false);
  if (!x->ok()) TESSALY_SKIP_WITHOUT(x->error());
  setenv("TESSALY_MAX_EDGE", "960", 1);
  ASSERT_TRUE(start(platform->displays->mainDisplayID()));
  auto first = inbox.wait(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width(), 960);

  // 1280x720 fits the same 960x540 picture at three quarters: the
  // bottom-right quarter of the new screen is the picture's (but for the
  // pointer, which the smaller screen keeps in its corner).
  const size_t before = inbox.count();
  ASSERT_TRUE(xrandr("--newmode small 0 1280 0 0 0 720 0 0 0") && xrandr("--addmode screen small") &&
              xrandr("--output screen --mode small"));
  painter->fill(0, 0, 1280, 720, red);
  painter->fill(640, 360, 640, 360, yellow);
  auto resized = inbox.waitFor(
      before, [](const PixelBuffer& p) { return pixelAt(p, 930, 510) == yellow && pixelAt(p, 485, 275) == yellow; },
      nullptr);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->width(), 960);
  EXPECT_EQ(resized->height(), 540);
  EXPECT_EQ(pixelAt(*resized, 475, 265), red);
}

TEST_F(X11ScreenCapture, RefusedGrabsStopTheStreamAndTheirErrorsStayWithIt) {
  setUpScreen(1920, 1080, false);
  if (!x->ok()) TESSALY_SKIP_WITHOUT(x->error());
  // A monitor wider than the screen: the server refuses every grab of it.
  ASSERT_TRUE(xrandr("--setmonitor WIDE 2000/529x1080/286+0+0 none"));
  const uint32_t wide = displayNamed("WIDE");
  ASSERT_NE(wide, 0u);

  // Errors of a display the capture does not own go to the handler that
  // was in place.
  static std::atomic<int> foreignErrors{0};
  foreignErrors = 0;  // from an earlier run of the test in the same program
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) {
    ++foreignErrors;
    return 0;
  });
  Display* other = XOpenDisplay(x->display().c_str());
  ASSERT_TRUE(other);

  watchStop();
  ASSERT_TRUE(start(wide));
  auto error = waitForStop();
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("the screen could not be grabbed: BadMatch"), std::string::npos) << *error;
  EXPECT_FALSE(capturer->isCapturing());
  EXPECT_EQ(inbox.count(), 0u);
  EXPECT_EQ(foreignErrors.load(), 0);

  XWindowAttributes attributes;
  XGetWindowAttributes(other, 0x7ffffff, &attributes);  // no such window
  XSync(other, False);
  EXPECT_EQ(foreignErrors.load(), 1);
  XCloseDisplay(other);
  XSetErrorHandler(previous);
}

TEST_F(X11ScreenCapture, ASoundServerThatNeverAnswersLeavesThePictureRunning) {
  if (!SystemAudioSourcePulse::serverReachable()) {
    if (std::getenv("TESSALY_IN_TEST_ENV")) FAIL() << "the test environment has no PulseAudio server";
    GTEST_SKIP() << "no PulseAudio server";
  }
  setUpScreen(640, 480, false);
  if (!x->ok()) TESSALY_SKIP_WITHOUT(x->error());
  // Sound is offered, but the stream's own source meets a hung server.
  test::SilentSoundServer silent;
  ASSERT_TRUE(silent.ok());
  platform->streams = std::make_shared<ScreenStreamFactoryX11>(
      x->display(), std::make_shared<SystemAudioSourceFactoryPulse>(silent.address(), 300ms));
  ASSERT_TRUE(capturer->capturesAudio());
  ASSERT_TRUE(start(platform->displays->mainDisplayID()));
  auto picture = inbox.wait(1);
  ASSERT_TRUE(picture);
  EXPECT_EQ(pixelAt(*picture, 10, 10), red);
  stop();
}

TEST_F(X11ScreenCapture, SystemSoundArrivesInChunks) {
  if (!SystemAudioSourcePulse::serverReachable()) {
    if (std::getenv("TESSALY_IN_TEST_ENV")) FAIL() << "the test environment has no PulseAudio server";
    GTEST_SKIP() << "no PulseAudio server";
  }
  setUpScreen(640, 480, false);
  if (!x->ok()) TESSALY_SKIP_WITHOUT(x->error());
  ASSERT_TRUE(platform->canCaptureAudio());
  std::mutex lock;
  std::condition_variable changed;
  int loud = 0;
  bool wrongSize = false;
  capturer->setAudioHandler([&](const std::vector<uint8_t>& chunk) {
    const int peak = test::chunkPeak(chunk);
    std::lock_guard l(lock);
    wrongSize |= chunk.size() != 3840;
    if (peak > 8000) ++loud;
    changed.notify_all();
  });
  ASSERT_TRUE(start(platform->displays->mainDisplayID()));
  test::TonePlayer tone;
  {
    std::unique_lock l(lock);
    changed.wait_for(l, 10s, [&] { return loud >= 5; });
  }
  tone.stop();
  stop();
  std::lock_guard l(lock);
  EXPECT_GE(loud, 5);
  EXPECT_FALSE(wrongSize);
}

}  // namespace
}  // namespace tessaly
