// The signed-in viewer's choices over their own fake road: the display on
// the main track, the extra screens, where its input goes, and the quality
// mode.
#include "HostController/PictureStepFixture.h"
#include "TessalyCore/HostController/ViewChoices.h"

using namespace tessaly;
using namespace tessaly::test;

namespace {

class FakeChoicesRoad final : public ViewChoices::Road {
 public:
  explicit FakeChoicesRoad(std::shared_ptr<ViewerSession> session) : session(std::move(session)) {}
  ViewerSession& current() override { return *session; }
  std::vector<std::shared_ptr<Watcher>> signedInWatchers() const override { return watchers; }
  std::vector<DisplayInfo>& displays() override { return listed; }
  uint32_t displayID() const override { return shown; }
  void setDisplayID(uint32_t id) override { shown = id; }
  void releaseInput() override { ++releases; }
  void stopWhiteboard() override { ++whiteboardStops; }
  void updateWallpaper() override { ++wallpaper; }
  void sendQualityInfo() override { ++info; }

  std::shared_ptr<ViewerSession> session;
  std::vector<std::shared_ptr<Watcher>> watchers;
  std::vector<DisplayInfo> listed;
  uint32_t shown = 1;
  int releases = 0, whiteboardStops = 0, wallpaper = 0, info = 0;
};

class ViewChoicesStep : public PictureStepFixture {
 protected:
  // A signed-in viewer with `extras` extra tracks (their media ids "m2"...),
  // capture running on display 1 of `count`.
  void signedIn(int count, int extras = 0) {
    displays(count);
    road->listed = listing();
    signIn(*session, extras);
    picture.capturer().start(1);
    dispatcher.runUntilIdle();
  }

  // A signed-in watcher with an open control channel; its peer is
  // peersMade's newest.
  void addWatcher() { road->watchers.push_back(watcher("w1", 1, "Viewer 2")); }

  void switchTo(std::optional<int64_t> id) { step->switchDisplay(id, session); }
  void screens(std::vector<uint32_t> ids) { step->setExtraScreens(ids, session); }

  std::vector<int64_t> displaysTold(size_t peer = 0) const {
    std::vector<int64_t> out;
    for (const auto& m : sentTo(peer, "display")) out.push_back(m["id"].get<int64_t>());
    return out;
  }
  // The "screens" slots last sent, as (mid, display) pairs.
  std::vector<std::pair<std::string, int64_t>> lastSlots() const {
    std::vector<std::pair<std::string, int64_t>> out;
    const auto all = sentTo(0, "screens");
    if (all.empty()) return out;
    for (const auto& s : all.back()["slots"]) out.emplace_back(s["mid"].get<std::string>(), s["id"].get<int64_t>());
    return out;
  }
  // Displays the streams were started for, in order.
  std::vector<uint32_t> streamsStarted() const {
    std::vector<uint32_t> out;
    for (const auto& s : capture.streams->streams()) out.push_back(s->filter().displayID);
    return out;
  }

  std::shared_ptr<ViewerSession> session = ViewerSession::make(dispatcher.main());
  std::shared_ptr<FakeChoicesRoad> road = std::make_shared<FakeChoicesRoad>(session);
  std::shared_ptr<ViewChoices> step =
      ViewChoices::make(dispatcher, capture.platform, picture, pointer, road);
};

TEST_F(ViewChoicesStep, RequestsDuringASwitchCollapseIntoTheLastOne) {
  signedIn(4);
  const auto before = streamsStarted().size();
  switchTo(2);
  switchTo(3);  // A, B and C while the switch to 2 runs
  switchTo(4);
  switchTo(0);
  EXPECT_TRUE(session->switchingDisplay);
  EXPECT_EQ(session->pendingDisplay, 0u);
  dispatcher.runUntilIdle();

  EXPECT_EQ(displaysTold(), (std::vector<int64_t>{2, 0}));
  EXPECT_EQ(road->shown, 0u);
  EXPECT_FALSE(session->switchingDisplay);
  EXPECT_FALSE(session->pendingDisplay);
  const auto started = streamsStarted();
  ASSERT_GT(started.size(), before);
  EXPECT_EQ(started[before], 2u);
  EXPECT_EQ(picture.capturer().currentDisplay(), 0u) << "then all screens, never 3 or 4 alone";
  EXPECT_EQ(road->whiteboardStops, 2);
  EXPECT_EQ(road->releases, 2) << "held input goes up before each switch";
  const auto told = sentTo(0, "display").back();
  EXPECT_EQ(told["displays"].size(), 5u) << "the new listing";
  EXPECT_EQ(road->listed.size(), 5u);
  EXPECT_TRUE(log.contains("switched to another display"));
}

TEST_F(ViewChoicesStep, ADisplayAlreadyShownOrNotOfferedIsNoRequest) {
  signedIn(2);
  const auto streams = capture.streams->streams().size();
  for (std::optional<int64_t> id : {std::optional<int64_t>(1), std::optional<int64_t>(7), std::optional<int64_t>(-1),
                                    std::optional<int64_t>(4294967298), std::optional<int64_t>()}) {
    switchTo(id);
    dispatcher.runUntilIdle();
  }
  EXPECT_TRUE(sentTo(0, "display").empty());
  EXPECT_EQ(capture.streams->streams().size(), streams);
  EXPECT_EQ(road->whiteboardStops, 0);
  EXPECT_FALSE(session->switchingDisplay);
}

TEST_F(ViewChoicesStep, AViewerNotSignedInOrAnEndedSessionSwitchesNothing) {
  signedIn(2);
  session->gate.setValue(false);
  switchTo(2);
  session->gate.setValue(true);
  auto ended = ViewerSession::make(dispatcher.main());
  ended->markEnded();
  step->switchDisplay(2, ended);
  step->setExtraScreens({2}, ended);
  dispatcher.runUntilIdle();
  EXPECT_TRUE(sentTo(0, "display").empty());
  EXPECT_EQ(road->shown, 1u);
  EXPECT_EQ(road->whiteboardStops, 0);
}

TEST_F(ViewChoicesStep, AFailedSwitchGoesBackToThePreviousDisplayTellsEveryoneAndTheNextRequestWorks) {
  struct Case {
    const char* name;
    std::function<void(FakeCapturePlatform&)> breakIt, mendIt;
  };
  const Case cases[] = {
      {"capture of the new display fails",
       [](FakeCapturePlatform& c) { c.streams->setStartFailure(2, "no pictures from 2"); },
       [](FakeCapturePlatform& c) { c.streams->setStartFailure(2, std::nullopt); }},
      {"the display listing fails", [](FakeCapturePlatform& c) { c.displays->setContentError("no display server"); },
       [](FakeCapturePlatform& c) { c.displays->setContentError(std::nullopt); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peersMade.clear();
    road->watchers.clear();
    road->shown = 1;
    signedIn(2);
    addWatcher();
    c.breakIt(capture);
    const auto lines = log.entries().size();
    switchTo(2);
    dispatcher.runUntilIdle();
    const auto entries = log.entries();
    EXPECT_TRUE(std::any_of(entries.begin() + lines, entries.end(),
                            [](const auto& e) { return e.line.rfind("display switch failed: ", 0) == 0; }));
    EXPECT_EQ(road->shown, 1u);
    EXPECT_EQ(capture.streams->last()->filter().displayID, 1u) << "capture of the previous display again";
    EXPECT_EQ(displaysTold(), (std::vector<int64_t>{1}));
    EXPECT_EQ(displaysTold(1), (std::vector<int64_t>{1})) << "the watcher is told too";
    EXPECT_FALSE(session->switchingDisplay);

    c.mendIt(capture);
    switchTo(2);
    dispatcher.runUntilIdle();
    EXPECT_EQ(displaysTold(), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(road->shown, 2u);
  }
}

TEST_F(ViewChoicesStep, ADisplayThatWentAwayLeavesThePictureAndTellsOnlyThePrimaryViewer) {
  signedIn(3);
  addWatcher();
  switchTo(3);
  displays(2);  // display 3 goes before the listing
  dispatcher.runUntilIdle();
  EXPECT_EQ(displaysTold(), (std::vector<int64_t>{1}));
  EXPECT_EQ(sentTo(0, "display").back()["displays"].size(), 3u) << "the new listing: 1, 2, all";
  EXPECT_TRUE(displaysTold(1).empty());
  EXPECT_EQ(road->shown, 1u);
  EXPECT_FALSE(session->switchingDisplay);
}

TEST_F(ViewChoicesStep, ExtraScreensAreToldBySlotAndAllScreensLeavesNone) {
  signedIn(3, 2);
  screens({2, 3});
  dispatcher.runUntilIdle();
  EXPECT_EQ(lastSlots(), (std::vector<std::pair<std::string, int64_t>>{{"m2", 2}, {"m3", 3}}));
  EXPECT_EQ(session->wantedExtras, (std::vector<uint32_t>{2, 3}));

  switchTo(0);
  dispatcher.runUntilIdle();
  EXPECT_EQ(displaysTold(), (std::vector<int64_t>{0}));
  EXPECT_TRUE(lastSlots().empty()) << "all screens on the main track: every extra track released";
  EXPECT_EQ(sentTo(0, "screens").size(), 2u);
}

TEST_F(ViewChoicesStep, ExtraScreensNeedATrack) {
  signedIn(3, 0);
  screens({2});
  dispatcher.runUntilIdle();
  EXPECT_TRUE(session->wantedExtras.empty());
  EXPECT_TRUE(sentTo(0, "screens").empty());
}

TEST_F(ViewChoicesStep, InputOnAnExtraScreenFallsBackWhenItsSlotGoes) {
  signedIn(3, 1);
  screens({2});
  dispatcher.runUntilIdle();
  step->focusScreen(2);
  EXPECT_EQ(session->inputDisplay.value(), 2u);
  screens({3});
  dispatcher.runUntilIdle();
  EXPECT_EQ(lastSlots(), (std::vector<std::pair<std::string, int64_t>>{{"m2", 3}}));
  EXPECT_FALSE(session->inputDisplay.value());

  // A capture that dies frees its slot by itself: a fresh "screens" follows.
  step->focusScreen(3);
  ASSERT_EQ(session->inputDisplay.value(), 3u);
  const auto told = sentTo(0, "screens").size();
  for (const auto& s : capture.streams->running())
    if (s->filter().displayID == 3) s->emitStop("the display went to sleep");
  dispatcher.runUntilIdle();
  EXPECT_EQ(sentTo(0, "screens").size(), told + 1);
  EXPECT_TRUE(lastSlots().empty());
  EXPECT_FALSE(session->inputDisplay.value());
}

TEST_F(ViewChoicesStep, FocusGoesOnlyToAShownExtraScreenAndLetsGoOfHeldInputOnceEachMove) {
  signedIn(3, 1);
  screens({2});
  dispatcher.runUntilIdle();
  struct Case {
    const char* name;
    std::optional<int64_t> id;
    std::optional<uint32_t> input;
    bool releases;
  };
  const Case cases[] = {
      {"the shown extra screen", 2, 2u, true},
      {"the same again", 2, 2u, false},
      {"the main track's display", 1, std::nullopt, true},
      {"-1", -1, std::nullopt, false},
      {"4294967296", 4294967296, std::nullopt, false},
      {"the shown extra screen once more", 2, 2u, true},
      {"a display no track shows", 3, std::nullopt, true},
      {"none", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = road->releases;
    step->focusScreen(c.id);
    EXPECT_EQ(session->inputDisplay.value(), c.input);
    EXPECT_EQ(road->releases, before + (c.releases ? 1 : 0));
  }
}

TEST_F(ViewChoicesStep, QualityGoesToThePeerOnlyForASignedInViewer) {
  displays(1);
  step->setQualityMode(QualityMode::best);
  EXPECT_EQ(session->qualityMode.value(), QualityMode::automatic) << "no viewer";
  signIn(*session);
  session->gate.setValue(false);
  step->setQualityMode(QualityMode::best);
  EXPECT_EQ(session->qualityMode.value(), QualityMode::automatic) << "not signed in";
  EXPECT_EQ(road->wallpaper + road->info, 0);

  session->gate.setValue(true);
  step->setQualityMode(QualityMode::fast);
  EXPECT_EQ(session->qualityMode.value(), QualityMode::fast);
  EXPECT_EQ(road->wallpaper, 1);
  EXPECT_EQ(road->info, 1);
}

// A switch task of an ended session leaves the next session's switch alone.
TEST_F(ViewChoicesStep, AStaleSwitchLeavesTheNextSessionsSwitchRunning) {
  signedIn(3);
  std::optional<bool> switchingWhenNewStarts;
  std::shared_ptr<ViewerSession> next;
  capture.streams->onMake = [&](FakeScreenStream& stream) {
    const uint32_t id = stream.filter().displayID;
    if (id == 2 && !next) {
      // The first viewer leaves while capture of 2 starts; the next one
      // signs in and asks for 3.
      session->markEnded();
      next = ViewerSession::next(*session);
      road->session = next;
      signIn(*next);
      step->switchDisplay(3, next);
    } else if (id == 3) {
      switchingWhenNewStarts = next->switchingDisplay;
      step->switchDisplay(0, next);  // a request during the new switch
    }
  };
  switchTo(2);
  dispatcher.runUntilIdle();
  ASSERT_TRUE(switchingWhenNewStarts.has_value());
  EXPECT_TRUE(*switchingWhenNewStarts) << "the old session's switch ended without clearing the new one's";
  EXPECT_EQ(displaysTold(1), (std::vector<int64_t>{3, 0})) << "the request during the switch waited for it";
  EXPECT_TRUE(displaysTold(0).empty()) << "the ended session is told nothing";
  EXPECT_FALSE(next->switchingDisplay);
}

}  // namespace
