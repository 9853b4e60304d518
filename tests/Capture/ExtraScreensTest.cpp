// Extra screens over scripted capture backends and a scripted peer
// connection: slots, what each assignment starts and stops, the settings
// steps, dead captures, and the order of the chain.
#include "TessalyCore/Capture/ExtraScreens.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyCore/Capture/ScreensMessage.h"
#include "TessalyCore/Support/AsioDispatcher.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TessalyCore/WebRTC/PeerSession.h"
#include "TestSupport/FakeCapturePlatform.h"
#include "TestSupport/FakePeerConnection.h"
#include "TestSupport/LogCapture.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using test::FakeCapturePlatform;
using test::FakeScreenStream;
using Slots = ExtraScreens::Slots;
constexpr auto none = std::nullopt;

const std::set<DisplayID> allDisplays{1, 2, 3, 4};

std::vector<test::FakeDisplay> fourDisplays() {
  return {
      {1, "Built-in", {0, 0, 1440, 900}, DisplayMode{2880, 1800}, true},
      {2, "Studio", {1440, 0, 1920, 1080}, DisplayMode{1920, 1080}, false},
      {3, "5K", {3360, 0, 2560, 1440}, DisplayMode{5120, 2880}, false},
      {4, "Side", {5920, 0, 1280, 1024}, DisplayMode{1280, 1024}, false},
  };
}

class ExtraScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TESSALY_MAX_EDGE");
    fakes.displays->setDisplays(fourDisplays());
    for (uint32_t id : allDisplays) fakes.streams->setAutoColor(id, 0x100000 * id);
    extra = ExtraScreens::make(dispatcher, fakes.platform);
    extra->setOnSlotsChanged([this](const Slots& s) { changes.push_back(s); });
  }
  void TearDown() override {
    extra->stop(nullptr);
    dispatcher.runUntilIdle();
  }

  std::shared_ptr<PeerSession> session(int extraScreens) {
    auto s = PeerSession::create(dispatcher, factory, {.extraScreens = extraScreens}, dispatcher.main(), {});
    records.push_back(factory.record);
    return s;
  }
  // Extra sender i (from 0) of the session made n-th (from 0).
  std::shared_ptr<test::FakeVideoSender> sender(size_t sessionIndex, int i) {
    return records.at(sessionIndex)->sender("screen" + std::to_string(i + 2));
  }
  Slots apply(const std::vector<DisplayID>& wanted, const std::shared_ptr<PeerSession>& peer, DisplayID primary = 1) {
    std::optional<Slots> got;
    extra->apply(wanted, primary, allDisplays, peer, [&](const Slots& s) { got = s; });
    dispatcher.runUntilIdle();
    EXPECT_TRUE(got) << "done was not called";
    return got.value_or(Slots{});
  }
  // The streams of a display, oldest first.
  std::vector<std::shared_ptr<FakeScreenStream>> streamsOf(uint32_t id) {
    std::vector<std::shared_ptr<FakeScreenStream>> out;
    for (auto& s : fakes.streams->streams())
      if (s->filter().displayID == id) out.push_back(s);
    return out;
  }
  std::vector<uint32_t> runningDisplays() {
    std::vector<uint32_t> out;
    for (auto& s : fakes.streams->running()) out.push_back(s->filter().displayID);
    std::sort(out.begin(), out.end());
    return out;
  }

  VirtualDispatcher dispatcher;
  FakeCapturePlatform fakes;
  test::FakePeerConnectionFactory factory;
  std::vector<std::shared_ptr<test::FakePeerRecord>> records;
  std::shared_ptr<ExtraScreens> extra;
  std::vector<Slots> changes;
};

TEST_F(ExtraScreensTest, AssignmentStartsOnlyChangedSlotsAndFeedsTheirTracks) {
  auto peer = session(3);
  EXPECT_EQ(apply({3, 2}, peer), (Slots{3, 2, none}));
  EXPECT_EQ(extra->shownCopy(), (Slots{3, 2, none}));
  EXPECT_EQ(runningDisplays(), (std::vector<uint32_t>{2, 3}));

  // Extra captures carry no sound and are capped at 2560 on the long edge.
  auto five = streamsOf(3).at(0);
  EXPECT_FALSE(five->configuration().capturesAudio);
  EXPECT_EQ(std::make_pair(five->configuration().width, five->configuration().height), std::make_pair(2560, 1440));
  EXPECT_EQ(streamsOf(2).at(0)->configuration().width, 1920);

  // Each track gets its own display's pictures; the empty slot stays off.
  EXPECT_TRUE(sender(0, 0)->enabled());
  EXPECT_TRUE(sender(0, 1)->enabled());
  EXPECT_FALSE(sender(0, 2)->enabled());
  ASSERT_FALSE(sender(0, 0)->frames().empty());
  ASSERT_FALSE(sender(0, 1)->frames().empty());
  EXPECT_EQ(test::pixelAt(*sender(0, 0)->frames().back().picture, 0, 0), 0x300000u);
  EXPECT_EQ(test::pixelAt(*sender(0, 1)->frames().back().picture, 0, 0), 0x200000u);
  EXPECT_TRUE(sender(0, 2)->frames().empty());

  // The same input again touches nothing.
  const size_t made = fakes.streams->streams().size();
  EXPECT_EQ(apply({3, 2}, peer), (Slots{3, 2, none}));
  EXPECT_EQ(fakes.streams->streams().size(), made);

  // 2 stays in its slot; 3 goes, 4 takes the freed slot 0.
  EXPECT_EQ(apply({4, 2}, peer), (Slots{4, 2, none}));
  EXPECT_FALSE(streamsOf(3).at(0)->running());
  EXPECT_EQ(streamsOf(2).size(), 1u);
  EXPECT_TRUE(streamsOf(2).at(0)->running());
  EXPECT_EQ(runningDisplays(), (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(test::pixelAt(*sender(0, 0)->frames().back().picture, 0, 0), 0x400000u);

  // The primary, display 0 and unknown displays never get a slot; nothing
  // wanted empties every slot.
  EXPECT_EQ(apply({1, 0, 9, 4}, peer), (Slots{4, none, none}));
  EXPECT_EQ(apply({}, peer), (Slots{none, none, none}));
  EXPECT_TRUE(fakes.streams->running().empty());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(sender(0, i)->enabled());
}

TEST_F(ExtraScreensTest, FailedStartLeavesTheSlotEmptyAndIsRetriedNextTime) {
  test::LogCapture log;
  auto peer = session(2);
  fakes.streams->setStartFailure(2, "display asleep");
  EXPECT_EQ(apply({2, 3}, peer), (Slots{none, 3}));
  EXPECT_TRUE(log.contains("could not capture an extra screen: display asleep"));
  EXPECT_FALSE(sender(0, 0)->enabled());
  EXPECT_TRUE(sender(0, 1)->enabled());

  // Only the failed slot is tried again.
  fakes.streams->setStartFailure(2, std::nullopt);
  EXPECT_EQ(apply({2, 3}, peer), (Slots{2, 3}));
  EXPECT_EQ(streamsOf(3).size(), 1u);
  EXPECT_TRUE(sender(0, 0)->enabled());

  // The viewer hears of occupied slots with a media ID only.
  records[0]->sender("screen2")->setMid("a");
  records[0]->sender("screen3")->setMid("b");
  auto message = ScreensMessage::from(extra->shownCopy(), peer->extraMids());
  EXPECT_EQ(message.slots, (std::vector<ScreensMessage::Slot>{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(ScreensMessage::from({none, 3}, {std::string("a"), none}).slots.size(), 0u);
}

TEST_F(ExtraScreensTest, DeadCaptureFreesItsSlotAndTellsTheOwner) {
  test::LogCapture log;
  auto peer = session(2);
  ASSERT_EQ(apply({2, 3}, peer), (Slots{2, 3}));
  records[0]->sender("screen2")->setMid("a");
  records[0]->sender("screen3")->setMid("b");

  streamsOf(3).at(0)->emitStop("the X server connection was lost");
  dispatcher.runUntilIdle();
  EXPECT_TRUE(log.contains("extra screen capture stopped: the X server connection was lost"));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], (Slots{2, none}));
  EXPECT_EQ(extra->shownCopy(), (Slots{2, none}));
  // The track no longer repeats the last picture as if it were live.
  EXPECT_FALSE(sender(0, 1)->enabled());
  EXPECT_TRUE(sender(0, 0)->enabled());
  const size_t frozen = sender(0, 1)->frames().size();
  dispatcher.advance(5s);
  EXPECT_EQ(sender(0, 1)->frames().size(), frozen);
  EXPECT_EQ(ScreensMessage::from(changes[0], peer->extraMids()).slots,
            (std::vector<ScreensMessage::Slot>{{"a", 2}}));

  // The next assignment tries the display again.
  EXPECT_EQ(apply({2, 3}, peer), (Slots{2, 3}));
  EXPECT_EQ(streamsOf(3).size(), 2u);
  EXPECT_TRUE(sender(0, 1)->enabled());

  // A capture that was already replaced frees nothing.
  auto old = streamsOf(3).at(0);
  old->emitStop("late");
  dispatcher.runUntilIdle();
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_EQ(extra->shownCopy(), (Slots{2, 3}));
}

TEST_F(ExtraScreensTest, NewSessionsAndStop) {
  auto first = session(2);
  ASSERT_EQ(apply({2, 3}, first), (Slots{2, 3}));

  // A session without extra tracks: everything stops, the old tracks are
  // left as they are.
  auto watcher = session(0);
  EXPECT_EQ(apply({2, 3}, watcher), Slots{});
  EXPECT_TRUE(fakes.streams->running().empty());
  EXPECT_TRUE(sender(0, 0)->enabled());

  // Another session with as many tracks gets captures of its own.
  ASSERT_EQ(apply({2, 3}, first), (Slots{2, 3}));
  auto second = session(2);
  EXPECT_EQ(apply({2, 3}, second), (Slots{2, 3}));
  EXPECT_EQ(streamsOf(2).size(), 3u);
  EXPECT_EQ(runningDisplays(), (std::vector<uint32_t>{2, 3}));
  EXPECT_TRUE(sender(2, 0)->enabled());
  const size_t before = sender(0, 0)->frames().size();
  streamsOf(2).back()->emitPicture(0x123456);
  dispatcher.runUntilIdle();
  EXPECT_EQ(sender(0, 0)->frames().size(), before);
  EXPECT_EQ(test::pixelAt(*sender(2, 0)->frames().back().picture, 0, 0), 0x123456u);

  // Stopping without a session leaves the tracks alone.
  extra->stop(nullptr);
  dispatcher.runUntilIdle();
  EXPECT_TRUE(fakes.streams->running().empty());
  EXPECT_EQ(extra->shownCopy(), Slots{});
  EXPECT_TRUE(sender(2, 0)->enabled());

  // Stopping with the session disables all its extra tracks.
  ASSERT_EQ(apply({3}, second), (Slots{3, none}));
  EXPECT_TRUE(sender(2, 0)->enabled());
  sender(2, 1)->setEnabled(true);
  extra->stop(second);
  dispatcher.runUntilIdle();
  EXPECT_TRUE(fakes.streams->running().empty());
  EXPECT_FALSE(sender(2, 0)->enabled());
  EXPECT_FALSE(sender(2, 1)->enabled());
}

TEST_F(ExtraScreensTest, SettingsReachRunningAndLaterCaptures) {
  auto peer = session(2);
  const int32_t level = fakes.displays->desktopIconWindowLevel();
  fakes.displays->setWindows({{10, level - 1, "Dock"}, {77, 0, "Cover"}, {78, 0, "Editor"}});
  ASSERT_EQ(apply({2}, peer), (Slots{2, none}));
  auto two = streamsOf(2).at(0);
  EXPECT_TRUE(two->configuration().showsCursor);

  extra->setShowsCursor(false);
  dispatcher.runUntilIdle();
  EXPECT_FALSE(two->configuration().showsCursor);

  extra->setExcluded({77});
  bool refreshed = false;
  extra->refreshExclusions([&] { refreshed = true; });
  dispatcher.runUntilIdle();
  EXPECT_TRUE(refreshed);
  ASSERT_FALSE(two->filterUpdates().empty());
  EXPECT_EQ(two->filterUpdates().back().excludedWindowIDs, (std::vector<uint32_t>{77}));

  // A capture started later takes the pointer choice and the exclusions;
  // the wallpaper choice restarts the running streams with their filter.
  ASSERT_EQ(apply({2, 3}, peer), (Slots{2, 3}));
  auto three = streamsOf(3).at(0);
  EXPECT_FALSE(three->configuration().showsCursor);
  EXPECT_EQ(three->filter().excludedWindowIDs, (std::vector<uint32_t>{77}));
  extra->setHidesWallpaper(true);
  dispatcher.runUntilIdle();
  EXPECT_EQ(streamsOf(3).back()->filter().excludedWindowIDs, (std::vector<uint32_t>{10, 77}));
  EXPECT_EQ(streamsOf(2).back()->filter().excludedWindowIDs, (std::vector<uint32_t>{10, 77}));
  EXPECT_EQ(runningDisplays(), (std::vector<uint32_t>{2, 3}));
}

// On real threads, with the first capture start held back: the main queue
// stays free, and later calls, the main picture's start on the shared
// control queue among them, wait for it and run in the order they were made.
TEST(ExtraScreensChain, StepsRunInCallOrderBehindASlowStart) {
  AsioDispatcher dispatcher{4};
  FakeCapturePlatform fakes;
  fakes.displays->setDisplays(fourDisplays());
  for (uint32_t id : allDisplays) fakes.streams->setAutoColor(id, 0x100000 * id);

  std::mutex m;
  std::condition_variable cv;
  bool released = false, holding = false;
  std::vector<std::string> starts;  // on the chain
  std::vector<std::string> mainQueue;  // on the main queue
  fakes.streams->onMake = [&](FakeScreenStream& s) {
    std::unique_lock lock(m);
    starts.push_back(std::to_string(s.filter().displayID) + (s.configuration().showsCursor ? " pointer" : " no pointer"));
    if (s.filter().displayID != 3) return;
    holding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  auto onMain = [&](std::string e) {
    std::lock_guard lock(m);
    mainQueue.push_back(std::move(e));
    cv.notify_all();
  };
  auto text = [](const Slots& slots) {
    std::string out;
    for (auto& s : slots) out += s ? std::to_string(*s) : "-";
    return out;
  };

  test::FakePeerConnectionFactory factory;
  auto peer = PeerSession::create(dispatcher, factory, {.extraScreens = 3}, dispatcher.main(), {});
  auto control = dispatcher.makeSerial("tessaly.capture-control");
  auto extra = ExtraScreens::make(dispatcher, fakes.platform, control);
  auto mainPicture = ScreenCapturer::make(dispatcher, fakes.platform, control);
  std::promise<void> finished;
  dispatcher.main().post([&] {
    extra->apply({3, 2}, 1, allDisplays, peer, [&](const Slots& s) { onMain("done " + text(s)); });
    extra->setShowsCursor(false);
    extra->apply({4, 2}, 1, allDisplays, peer, [&](const Slots& s) { onMain("done " + text(s)); });
    extra->stop(peer);
    extra->refreshExclusions([&] { onMain("refreshed"); });
    mainPicture->start(1, [&](const CaptureStatus& status) {
      onMain(status ? "main picture" : status.error().text());
      finished.set_value();
    });
  });
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return holding; }));
  // Held in the first start: the main queue still runs what it is given.
  dispatcher.main().post([&] { onMain("main queue free"); });
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !mainQueue.empty(); }));
  EXPECT_EQ(mainQueue, (std::vector<std::string>{"main queue free"}));
  EXPECT_EQ(starts, (std::vector<std::string>{"3 pointer"}));
  released = true;
  cv.notify_all();
  lock.unlock();

  ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
  lock.lock();
  EXPECT_EQ(starts, (std::vector<std::string>{"3 pointer", "2 pointer", "4 no pointer", "1 pointer"}));
  EXPECT_EQ(mainQueue,
            (std::vector<std::string>{"main queue free", "done 32-", "done 42-", "refreshed", "main picture"}));
  EXPECT_EQ(extra->shownCopy(), Slots{});
  lock.unlock();

  std::promise<void> stopped;
  mainPicture->stop([&] { stopped.set_value(); });
  ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fakes.streams->running().empty());
}

}  // namespace
}  // namespace tessaly
