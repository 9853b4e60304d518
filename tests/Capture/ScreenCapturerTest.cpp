#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TestSupport/Colours.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "TessalyCore/Capture/ScreenCompositor.h"
#include "TessalyCore/Support/AsioDispatcher.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/FakeCapturePlatform.h"
#include "TestSupport/LogCapture.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using test::FakeCapturePlatform;
using test::FakeScreenStream;
using test::solidPicture;

using namespace ::tessaly::test::colours;

class ScreenCapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TESSALY_MAX_EDGE");
    fakes.displays->setDisplays({
        {1, "Built-in", {0, 0, 1440, 900}, DisplayMode{2880, 1800}, true},
        {2, "Studio", {1440, -180, 1920, 1080}, DisplayMode{1920, 1080}, false},
        {3, "5K", {3360, 0, 2560, 1440}, DisplayMode{5120, 2880}, false},
    });
    capturer = ScreenCapturer::make(dispatcher, fakes.platform);
    capturer->setFrameHandler([this](const PixelBufferRef& p, int64_t ns) {
      pictures.push_back(p);
      times.push_back(ns);
    });
    capturer->setOnModeChange([this](const std::string& mode) { modes.push_back(mode); });
    capturer->setOnStopped([this](const std::optional<std::string>& e) { stops.push_back(e); });
  }
  void TearDown() override {
    capturer->stop();
    dispatcher.runUntilIdle();
    unsetenv("TESSALY_MAX_EDGE");
  }
  // Starts and runs what is due; the start's outcome.
  CaptureStatus start(uint32_t displayID) {
    std::optional<CaptureStatus> got;
    capturer->start(displayID, [&](const CaptureStatus& s) { got = s; });
    dispatcher.runUntilIdle();
    return got.value_or(unexpected(CaptureFailure::platform("the start did not complete")));
  }
  void settle() { dispatcher.runUntilIdle(); }
  std::shared_ptr<FakeScreenStream> stream() { return fakes.streams->last(); }
  std::pair<int, int> pictureSize() {
    auto c = stream()->configuration();
    return {c.width, c.height};
  }

  VirtualDispatcher dispatcher;
  FakeCapturePlatform fakes;
  std::shared_ptr<ScreenCapturer> capturer;
  std::vector<PixelBufferRef> pictures;
  std::vector<int64_t> times;
  std::vector<std::string> modes;
  std::vector<std::optional<std::string>> stops;
};

TEST_F(ScreenCapturerTest, StartsAStreamOfTheDisplayWithItsConfiguration) {
  ASSERT_TRUE(start(3));
  auto s = stream();
  ASSERT_TRUE(s && s->running());
  auto c = s->configuration();
  EXPECT_EQ(s->filter().displayID, 3u);
  EXPECT_EQ(std::make_pair(c.width, c.height), std::make_pair(3840, 2160));
  EXPECT_EQ(c.minimumFrameInterval, std::chrono::nanoseconds(33'333'333));
  EXPECT_TRUE(c.showsCursor);
  EXPECT_EQ(c.queueDepth, 5);
  EXPECT_TRUE(c.capturesAudio);
  EXPECT_EQ(c.sampleRate, 48000);
  EXPECT_EQ(c.channelCount, 2);
  EXPECT_TRUE(s->hasAudioOutput());
  EXPECT_EQ(capturer->currentDisplay(), 3u);
  EXPECT_EQ(capturer->captureMode(), "ScreenCaptureKit");
  EXPECT_TRUE(modes.empty());  // the mode did not change
  EXPECT_EQ(capturer->pathReason(), "change-driven stream, started once more if it sends nothing; with system sound");

  s->emitPicture(red, 0, 1234);
  dispatcher.runUntilIdle();
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(times[0], 1234);
  EXPECT_EQ(capturer->framesDelivered(), 1);
  EXPECT_EQ(capturer->lastStatus(), "complete");
}

TEST_F(ScreenCapturerTest, WithoutPermissionNothingChanges) {
  ASSERT_TRUE(start(1));
  auto running = stream();
  fakes.displays->setAllowed(false);
  auto status = start(2);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), CaptureError::noPermission);
  EXPECT_TRUE(running->running());
  EXPECT_EQ(fakes.streams->streams().size(), 1u);
  EXPECT_EQ(capturer->currentDisplay(), 1u);
}

TEST_F(ScreenCapturerTest, UnknownDisplayFailsAfterStoppingTheCapture) {
  ASSERT_TRUE(start(1));
  auto status = start(99);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), CaptureError::displayNotFound);
  EXPECT_FALSE(stream()->running());
  EXPECT_FALSE(capturer->isCapturing());
}

TEST_F(ScreenCapturerTest, PlatformFailuresEndTheStartAndLeaveItIdle) {
  fakes.displays->setContentError("no server");
  auto status = start(1);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "no server");
  EXPECT_FALSE(status.error().captureError());

  fakes.displays->setContentError(std::nullopt);
  fakes.streams->setStartFailure(2, "refused");
  status = start(2);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "refused");
  EXPECT_FALSE(capturer->isCapturing());
  // The failed start got as far as choosing the display.
  EXPECT_EQ(capturer->currentDisplay(), 2u);
}

struct EdgeCase {
  const char* env;  // nullptr: unset
  std::optional<int> limit;
  bool modern;
  int width, height;
};

class ScreenCapturerEdge : public ScreenCapturerTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(ScreenCapturerEdge, CapFromEnvironmentLimitAndPlatform) {
  const auto& c = GetParam();
  if (c.env) setenv("TESSALY_MAX_EDGE", c.env, 1);
  capturer->setLongEdgeLimit(c.limit);
  fakes.info->modern = c.modern;
  ASSERT_TRUE(start(3));  // 5120 x 2880 pixels
  EXPECT_EQ(pictureSize(), std::make_pair(c.width, c.height)) << (c.env ? c.env : "unset");
}

INSTANTIATE_TEST_SUITE_P(Cases, ScreenCapturerEdge,
                         ::testing::Values(EdgeCase{nullptr, std::nullopt, true, 3840, 2160},
                                           EdgeCase{"1920", std::nullopt, true, 1920, 1080},
                                           EdgeCase{"+2000", std::nullopt, true, 2000, 1124},
                                           EdgeCase{"", std::nullopt, true, 3840, 2160},
                                           EdgeCase{"1920.5", std::nullopt, true, 3840, 2160},
                                           EdgeCase{"wide", std::nullopt, true, 3840, 2160},
                                           EdgeCase{" 1920", std::nullopt, true, 3840, 2160},
                                           // Out of range falls back to the default instead of
                                           // tiny pictures or an overflow.
                                           EdgeCase{"0", std::nullopt, true, 3840, 2160},
                                           EdgeCase{"-5", std::nullopt, true, 3840, 2160},
                                           EdgeCase{"1", std::nullopt, true, 3840, 2160},
                                           EdgeCase{"99999999999999999999999", std::nullopt, true, 3840, 2160},
                                           EdgeCase{"20000", std::nullopt, true, 3840, 2160},
                                           EdgeCase{nullptr, 2560, true, 2560, 1440},
                                           EdgeCase{"1280", 2560, true, 1280, 720},
                                           EdgeCase{nullptr, std::nullopt, false, 2560, 1440},
                                           EdgeCase{"3000", std::nullopt, false, 2560, 1440}));

TEST_F(ScreenCapturerTest, OutOfRangeEdgeIsLogged) {
  test::LogCapture log;
  EXPECT_EQ(ScreenCapturer::edgeFromEnvironment("0"), 3840);
  EXPECT_TRUE(log.contains("TESSALY_MAX_EDGE"));
  EXPECT_EQ(ScreenCapturer::edgeFromEnvironment("64"), 64);
  EXPECT_EQ(ScreenCapturer::edgeFromEnvironment("16384"), 16384);
}

TEST_F(ScreenCapturerTest, DisplayWithoutModeIsSizedFromTwiceItsSize) {
  fakes.displays->setDisplays({{7, "Old", {0, 0, 1280, 800}, std::nullopt, true}});
  ASSERT_TRUE(start(7));
  EXPECT_EQ(pictureSize(), std::make_pair(2560, 1600));
}

TEST_F(ScreenCapturerTest, OnlyCompleteOrUnmarkedPicturesGoOut) {
  ASSERT_TRUE(start(2));
  auto s = stream();
  struct Case {
    std::optional<int> status;
    const char* text;
    bool passes;
  };
  std::vector<Case> cases{{1, "idle", false},   {2, "blank", false},    {3, "suspended", false},
                          {5, "stopped", false}, {0, "complete", true}, {4, "started", true},
                          {9, "9", true},        {std::nullopt, "no status", true}};
  int delivered = 0, raw = 0;
  for (const auto& c : cases) {
    s->emitPicture(red, c.status);
    dispatcher.runUntilIdle();
    ++raw;
    if (c.passes) ++delivered;
    EXPECT_EQ(capturer->lastStatus(), c.text);
    EXPECT_EQ(capturer->rawCallbacks(), raw);
    EXPECT_EQ(capturer->framesDelivered(), delivered) << c.text;
    EXPECT_EQ(static_cast<int>(pictures.size()), delivered) << c.text;
  }
  PictureSample invalid;
  invalid.valid = false;
  s->emit(invalid);
  dispatcher.runUntilIdle();
  EXPECT_EQ(capturer->lastStatus(), "invalid buffer");
  EXPECT_EQ(capturer->rawCallbacks(), raw + 1);
  EXPECT_EQ(capturer->framesDelivered(), delivered);

  // A new start counts afresh.
  ASSERT_TRUE(start(2));
  EXPECT_EQ(capturer->rawCallbacks(), 0);
  EXPECT_EQ(capturer->framesDelivered(), 0);
  EXPECT_EQ(capturer->lastStatus(), "none yet");
}

TEST_F(ScreenCapturerTest, PicturesCountWithoutAHandler) {
  capturer->setFrameHandler(nullptr);
  ASSERT_TRUE(start(2));
  stream()->emitPicture(red);
  dispatcher.runUntilIdle();
  EXPECT_EQ(capturer->framesDelivered(), 1);
}

TEST_F(ScreenCapturerTest, WatchdogRestartsOnceOnTheModernPath) {
  test::LogCapture log;
  ASSERT_TRUE(start(2));
  auto first = stream();
  dispatcher.advance(2999ms);
  EXPECT_EQ(fakes.streams->streams().size(), 1u);
  dispatcher.advance(1ms);
  ASSERT_EQ(fakes.streams->streams().size(), 2u);
  EXPECT_FALSE(first->running());
  EXPECT_TRUE(stream()->running());
  EXPECT_TRUE(log.contains("no screen pictures after 3 seconds: starting capture again"));
  // The restart starts no watchdog of its own.
  dispatcher.advance(10s);
  EXPECT_EQ(fakes.streams->streams().size(), 2u);
  EXPECT_FALSE(capturer->isFallbackRunning());
}

TEST_F(ScreenCapturerTest, WatchdogHandsOverToTheFallbackOnTheOlderPath) {
  test::LogCapture log;
  fakes.info->modern = false;
  fakes.images->setImage(2, solidPicture(1920, 1080, green));
  ASSERT_TRUE(start(2));
  auto s = stream();
  dispatcher.advance(3s);
  EXPECT_TRUE(log.contains("the older capture fills in until ScreenCaptureKit sends one"));
  EXPECT_EQ(fakes.streams->streams().size(), 1u);
  EXPECT_TRUE(s->running());  // the stream is left running
  EXPECT_TRUE(capturer->isFallbackRunning());
  EXPECT_EQ(modes, (std::vector<std::string>{"older capture (display pictures)"}));
  EXPECT_EQ(capturer->captureMode(), "older capture (display pictures)");

  // Fallback pictures: 12 a second, counted, at most 2560 wide.
  dispatcher.advance(1s);
  EXPECT_GE(pictures.size(), 12u);
  EXPECT_EQ(capturer->framesDelivered(), static_cast<int>(pictures.size()));
  EXPECT_EQ(pictures[0]->width(), 1920);

  // The stream's first picture ends the fallback.
  s->emitPicture(red);
  dispatcher.runUntilIdle();
  EXPECT_FALSE(capturer->isFallbackRunning());
  EXPECT_EQ(modes, (std::vector<std::string>{"older capture (display pictures)", "ScreenCaptureKit"}));
  EXPECT_TRUE(log.contains("ScreenCaptureKit is sending pictures: the older capture stops"));
  const size_t n = pictures.size();
  dispatcher.advance(1s);
  EXPECT_EQ(pictures.size(), n);
}

TEST_F(ScreenCapturerTest, WatchdogQuietWhenAPictureCameInTime) {
  ASSERT_TRUE(start(2));
  dispatcher.advance(2900ms);
  stream()->emitPicture(red);
  dispatcher.advance(5s);
  EXPECT_EQ(fakes.streams->streams().size(), 1u);
}

TEST_F(ScreenCapturerTest, WatchdogOfAnEarlierStartDoesNothing) {
  fakes.displays->setDisplays({{1, "A", {0, 0, 1920, 1080}, DisplayMode{1920, 1080}, true},
                               {2, "B", {1920, 0, 1920, 1080}, DisplayMode{1920, 1080}, false}});
  // Restarted on another display.
  ASSERT_TRUE(start(1));
  dispatcher.advance(1s);
  ASSERT_TRUE(start(2));
  stream()->emitPicture(red);
  dispatcher.advance(5s);
  EXPECT_EQ(fakes.streams->streams().size(), 2u);
  // Stopped.
  ASSERT_TRUE(start(1));
  capturer->stop();
  settle();
  dispatcher.advance(5s);
  EXPECT_EQ(fakes.streams->streams().size(), 3u);
  // All screens started.
  ASSERT_TRUE(start(1));
  ASSERT_TRUE(start(0));
  const size_t made = fakes.streams->streams().size();
  for (auto& s : fakes.streams->running()) s->emitPicture(red);
  dispatcher.advance(5s);
  EXPECT_EQ(fakes.streams->streams().size(), made);
  EXPECT_EQ(capturer->currentDisplay(), 0u);
}

AudioSample stereo(size_t frames, float value) {
  AudioSample s;
  AudioBuffer b;
  b.channels = 2;
  std::vector<float> samples(frames * 2, value);
  b.data.resize(samples.size() * 4);
  std::memcpy(b.data.data(), samples.data(), b.data.size());
  s.buffers.push_back(std::move(b));
  return s;
}

TEST_F(ScreenCapturerTest, SoundComesOutInChunksAndAStartResetsTheRest) {
  std::vector<std::vector<uint8_t>> chunks;
  capturer->setAudioHandler([&](const std::vector<uint8_t>& c) { chunks.push_back(c); });
  ASSERT_TRUE(start(2));
  stream()->emitAudio(stereo(480, 0.5f));
  dispatcher.runUntilIdle();
  EXPECT_TRUE(chunks.empty());
  stream()->emitAudio(stereo(1000, 0.5f));
  dispatcher.runUntilIdle();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].size(), 3840u);
  EXPECT_EQ(static_cast<int16_t>(chunks[0][0] | chunks[0][1] << 8), 16384);

  // 520 frames were left over; a new start drops them.
  ASSERT_TRUE(start(2));
  stream()->emitAudio(stereo(900, -0.5f));
  dispatcher.runUntilIdle();
  EXPECT_EQ(chunks.size(), 1u);
  stream()->emitAudio(stereo(60, -0.5f));
  dispatcher.runUntilIdle();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(static_cast<int16_t>(chunks[1][0] | chunks[1][1] << 8), -16384);
}

TEST_F(ScreenCapturerTest, NoSoundWhereThePlatformHasNone) {
  fakes.info->audio = false;
  ASSERT_TRUE(start(2));
  EXPECT_FALSE(stream()->hasAudioOutput());
  EXPECT_FALSE(stream()->configuration().capturesAudio);
  capturer->setCapturesAudio(false);
  fakes.info->audio = true;
  ASSERT_TRUE(start(2));
  EXPECT_TRUE(stream()->hasAudioOutput());
  EXPECT_FALSE(stream()->configuration().capturesAudio);
}

TEST_F(ScreenCapturerTest, StreamThatStopsByItselfIsReported) {
  ASSERT_TRUE(start(2));
  auto old = stream();
  ASSERT_TRUE(start(1));
  old->emitStop("replaced");  // a report of a stream already replaced
  settle();
  EXPECT_TRUE(capturer->isCapturing());
  EXPECT_EQ(capturer->lastError(), "replaced");
  stream()->emitStop("display went away");
  settle();
  EXPECT_FALSE(capturer->isCapturing());
  EXPECT_EQ(capturer->lastError(), "display went away");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[1], "display went away");
}

TEST_F(ScreenCapturerTest, StopOfAnIdleCapturerDoesNothing) {
  capturer->stop();
  settle();
  EXPECT_FALSE(capturer->isCapturing());
  EXPECT_TRUE(fakes.streams->streams().empty());
}

// ---- settings ----

TEST_F(ScreenCapturerTest, PointerChoiceReachesTheRunningStream) {
  ASSERT_TRUE(start(2));
  capturer->setShowsCursor(true);  // unchanged: nothing happens
  settle();
  EXPECT_EQ(stream()->configurationUpdates(), 0);
  capturer->setShowsCursor(false);
  settle();
  EXPECT_EQ(stream()->configurationUpdates(), 1);
  EXPECT_FALSE(stream()->configuration().showsCursor);
  EXPECT_TRUE(stream()->running());
  // The next start takes the stored choice.
  ASSERT_TRUE(start(2));
  EXPECT_FALSE(stream()->configuration().showsCursor);
}

TEST_F(ScreenCapturerTest, FailedPointerChangeIsLogged) {
  test::LogCapture log;
  ASSERT_TRUE(start(2));
  stream()->failUpdateConfiguration = "busy";
  capturer->setShowsCursor(false);
  settle();
  EXPECT_TRUE(log.contains("could not change whether the pointer is in the picture: busy"));
  EXPECT_FALSE(capturer->showsCursor());
}

TEST_F(ScreenCapturerTest, PointerChoiceReachesTheFallback) {
  fakes.info->modern = false;
  fakes.images->setImage(2, solidPicture(1920, 1080, 0));
  CursorImage cursor;
  cursor.width = cursor.height = 4;
  cursor.argb.assign(16, 0xff00ff00);
  fakes.images->setCursor(cursor);
  fakes.images->setPointer(Point{1440 + 10, -180 + 10});
  ASSERT_TRUE(start(2));
  dispatcher.advance(3s);
  ASSERT_TRUE(capturer->isFallbackRunning());
  dispatcher.advance(100ms);
  ASSERT_FALSE(pictures.empty());
  EXPECT_EQ(test::pixelAt(*pictures.back(), 10, 10), green);
  capturer->setShowsCursor(false);
  settle();
  EXPECT_FALSE(stream()->configuration().showsCursor);  // the stream is updated too
  pictures.clear();
  dispatcher.advance(100ms);
  ASSERT_FALSE(pictures.empty());
  EXPECT_EQ(test::pixelAt(*pictures.back(), 10, 10), 0u);
}

TEST_F(ScreenCapturerTest, WallpaperChoiceRestartsAStreamOnly) {
  capturer->setHidesWallpaper(true);  // nothing runs: only the flag
  settle();
  EXPECT_TRUE(fakes.streams->streams().empty());
  EXPECT_TRUE(capturer->hidesWallpaper());
  ASSERT_TRUE(start(2));
  capturer->setHidesWallpaper(true);  // unchanged
  settle();
  EXPECT_EQ(fakes.streams->streams().size(), 1u);
  capturer->setHidesWallpaper(false);
  settle();
  ASSERT_EQ(fakes.streams->streams().size(), 2u);
  EXPECT_TRUE(stream()->running());
  // A full restart: with its own watchdog.
  dispatcher.advance(3s);
  EXPECT_EQ(fakes.streams->streams().size(), 3u);
}

TEST_F(ScreenCapturerTest, WindowsLeftOutOfTheFilter) {
  const int32_t level = fakes.displays->desktopIconWindowLevel();
  fakes.displays->setWindows({{10, level - 1, "Dock"},
                              {11, level, "Dock"},
                              {12, level - 1, "dock"},
                              {13, level - 5, "Wallpaper"},
                              {14, 0, "Editor"},
                              {15, level - 1, std::nullopt}});
  capturer->setExcludedWindowIDs({14, 99});
  ASSERT_TRUE(start(2));
  EXPECT_EQ(stream()->filter().excludedWindowIDs, (std::vector<uint32_t>{14}));
  capturer->setHidesWallpaper(true);  // restarts with a new filter
  settle();
  EXPECT_EQ(stream()->filter().excludedWindowIDs, (std::vector<uint32_t>{10, 13, 14}));

  // Writing the list alone changes nothing until the refresh.
  capturer->setExcludedWindowIDs({11});
  EXPECT_TRUE(stream()->filterUpdates().empty());
  capturer->refreshExclusions();
  settle();
  ASSERT_EQ(stream()->filterUpdates().size(), 1u);
  EXPECT_EQ(stream()->filterUpdates()[0], (ContentFilter{2, {10, 11, 13}}));
  EXPECT_TRUE(stream()->running());
}

TEST(ScreenCapturerRules, WallpaperTest) {
  EXPECT_TRUE(ScreenCapturer::isWallpaper(-10, "Dock", -5));
  EXPECT_TRUE(ScreenCapturer::isWallpaper(-10, "Wallpaper", -5));
  EXPECT_FALSE(ScreenCapturer::isWallpaper(-5, "Dock", -5));
  EXPECT_FALSE(ScreenCapturer::isWallpaper(-10, "DOCK", -5));
  EXPECT_FALSE(ScreenCapturer::isWallpaper(-10, std::nullopt, -5));
}

// ---- all screens ----

TEST_F(ScreenCapturerTest, AllScreensRunsTheCompositorAndLeavesTheCountAlone) {
  ASSERT_TRUE(start(2));
  stream()->emitPicture(red);
  dispatcher.runUntilIdle();
  ASSERT_EQ(capturer->framesDelivered(), 1);
  fakes.streams->setAutoColor(1, red);
  fakes.streams->setAutoColor(2, green);
  fakes.streams->setAutoColor(3, red);
  pictures.clear();
  ASSERT_TRUE(start(0));
  EXPECT_EQ(capturer->currentDisplay(), 0u);
  EXPECT_EQ(fakes.streams->running().size(), 3u);
  dispatcher.advance(33ms);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(capturer->framesDelivered(), 1);
  // Settings reach every child.
  capturer->setShowsCursor(false);
  settle();
  for (auto& s : fakes.streams->running()) EXPECT_FALSE(s->configuration().showsCursor);
  capturer->setExcludedWindowIDs({5});
  capturer->refreshExclusions();
  settle();
  for (auto& s : fakes.streams->running()) EXPECT_EQ(s->filterUpdates().size(), 1u);
  const size_t made = fakes.streams->streams().size();
  capturer->setHidesWallpaper(true);
  settle();
  EXPECT_EQ(fakes.streams->streams().size(), made + 3);  // each child restarted its stream
  // Stop stops only the compositor (and its children).
  capturer->stop();
  settle();
  EXPECT_TRUE(fakes.streams->running().empty());
  EXPECT_FALSE(capturer->isCapturing());
}

TEST_F(ScreenCapturerTest, AllScreensStopReportsReachTheOwner) {
  ASSERT_TRUE(start(0));
  fakes.streams->running()[1]->emitStop("gone");
  settle();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0], "gone");
}

// Starts and stops asked for from many threads at once run one after the
// other on the control queue.
TEST_F(ScreenCapturerTest, OverlappingStartsNeverLeaveTwoCapturesRunning) {
  fakes.displays->setDisplays({{1, "A", {0, 0, 64, 48}, DisplayMode{64, 48}, true},
                               {2, "B", {64, 0, 64, 48}, DisplayMode{64, 48}, false},
                               {3, "C", {128, 0, 64, 48}, DisplayMode{64, 48}, false}});
  for (auto id : {1u, 2u, 3u}) fakes.streams->setAutoColor(id, red);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        uint32_t id = static_cast<uint32_t>((t + i) % 4);  // 0 is all screens
        if ((t + i) % 7 == 0)
          capturer->stop();
        else
          capturer->start(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  settle();
  auto running = fakes.streams->running();
  if (capturer->currentDisplay() == 0u && capturer->isCapturing()) {
    EXPECT_EQ(running.size(), 3u);  // the compositor's children
  } else if (capturer->isCapturing()) {
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0]->filter().displayID, capturer->currentDisplay());
  } else {
    EXPECT_TRUE(running.empty());
  }
  capturer->stop();
  settle();
  EXPECT_TRUE(fakes.streams->running().empty());
}

// ---- the caller's queue ----

// A door that stays shut until opened, or until the time-out in case the
// test is failing.
class Gate {
 public:
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void waitOpen() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The main queue asks for an operation whose display-server call is held in
// the fake backend; work the main queue was given right after the call runs
// while the operation is still held, and only then does the operation
// complete. An operation that waited on the caller's queue could not let it.
TEST(ScreenCapturerControl, MainQueueWorkPostedRightAfterAnOperationRunsBeforeItCompletes) {
  struct Case {
    const char* name;
    const char* held;  // the backend call held back
    bool runningFirst;
    std::function<void(ScreenCapturer&, ScreenCapturer::Done)> call;
  };
  const std::vector<Case> cases{
      {"start", "startCapture", false,
       [](ScreenCapturer& c, ScreenCapturer::Done done) { c.start(2, [done](const CaptureStatus&) { done(); }); }},
      {"stop", "stopCapture", true, [](ScreenCapturer& c, ScreenCapturer::Done done) { c.stop(done); }},
      {"pointer", "updateConfiguration", true,
       [](ScreenCapturer& c, ScreenCapturer::Done done) { c.setShowsCursor(false, done); }},
      {"wallpaper", "startCapture", true,
       [](ScreenCapturer& c, ScreenCapturer::Done done) { c.setHidesWallpaper(true, done); }},
      {"exclusions", "updateContentFilter", true,
       [](ScreenCapturer& c, ScreenCapturer::Done done) { c.refreshExclusions(done); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsioDispatcher dispatcher(4);  // outlives the fakes, which hold its queues
    FakeCapturePlatform fakes;
    fakes.displays->setDisplays({{2, "Studio", {0, 0, 1920, 1080}, DisplayMode{1920, 1080}, true}});
    auto capturer = ScreenCapturer::make(dispatcher, fakes.platform);
    if (c.runningFirst) {
      std::promise<void> started;
      dispatcher.main().post([&] { capturer->start(2, [&](const CaptureStatus&) { started.set_value(); }); });
      ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    }

    Gate gate;
    std::atomic<bool> armed{true};
    auto hold = [&](const std::string& operation) {
      if (operation == c.held && armed.exchange(false)) gate.waitOpen();
    };
    fakes.streams->onOperation = hold;
    if (auto running = fakes.streams->last()) running->onOperation = hold;

    std::mutex m;
    std::vector<std::string> order;
    std::promise<void> both;
    auto note = [&](const char* what) {
      std::lock_guard lock(m);
      order.push_back(what);
      if (order.size() == 2) both.set_value();
    };
    dispatcher.main().post([&] {
      c.call(*capturer, [&] { note("completed"); });
      dispatcher.main().post([&] {
        note("main queue");
        gate.open();
      });
    });
    ASSERT_EQ(both.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<std::string>{"main queue", "completed"}));
    EXPECT_FALSE(armed.load());  // the held call was made

    std::promise<void> stopped;
    capturer->stop([&] { stopped.set_value(); });
    ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  }
}

// Operations complete on the reply queue in the order they were asked for,
// with their outcomes, and none runs on the caller's thread.
TEST_F(ScreenCapturerTest, CompletionsComeInCallOrder) {
  std::vector<std::string> order;
  capturer->start(2, [&](const CaptureStatus& s) { order.push_back(s ? "started" : s.error().text()); });
  capturer->setShowsCursor(true, [&] { order.push_back("pointer unchanged"); });
  capturer->setShowsCursor(false, [&] { order.push_back("pointer hidden"); });
  capturer->stop([&] { order.push_back("stopped"); });
  capturer->start(99, [&](const CaptureStatus& s) { order.push_back(s ? "started" : s.error().text()); });
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(fakes.streams->streams().empty());
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"started", "pointer unchanged", "pointer hidden", "stopped",
                                             "the display was not found"}));
  ASSERT_EQ(fakes.streams->streams().size(), 1u);
  EXPECT_FALSE(stream()->running());
  // The start already took the pointer choice asked for after it.
  EXPECT_FALSE(stream()->configuration().showsCursor);
}

}  // namespace
}  // namespace tessaly
