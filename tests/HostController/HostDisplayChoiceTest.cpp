// The signed-in viewer's choices: the display on the main track, the extra
// screens, where its input goes, the quality mode, and whether the pointer
// is painted into the picture.
#include "HostController/SignedInFixture.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class HostDisplayChoice : public SignedInFixture {
 protected:
  // Displays 1 to `count` side by side, 1 the main one.
  void displays(int count) {
    std::vector<FakeDisplay> list;
    for (int i = 1; i <= count; ++i)
      list.push_back({static_cast<uint32_t>(i), "Display " + std::to_string(i),
                      {1000.0 * (i - 1), 0, 1000, 800}, DisplayMode{2000, 1600}, i == 1});
    capture.displays->setDisplays(list);
  }

  // A signed-in viewer with `extras` extra tracks (their media ids "m2"...),
  // capture running on display 1.
  void signedIn(int count, int extras = 0) {
    displays(count);
    makeHost(extras);
    for (int k = 2; k <= extras + 1; ++k)
      peersMade.back()->sender("screen" + std::to_string(k))->setMid("m" + std::to_string(k));
    signIn(true);
    host->hooks().startCapture(viewerSession(), nullptr);
    dispatcher.runUntilIdle();
    host->hooks().stopWhiteboard = [this] { ++whiteboardStops; };
  }

  // A signed-in watcher with an open control channel; its peer is
  // peersMade's newest.
  void addWatcher() {
    auto w = std::make_shared<Watcher>("w1", 1, std::nullopt, std::nullopt, "Viewer 2", SessionSource(),
                                       dispatcher.now());
    w->gate = true;
    w->peer = PeerSession::create(dispatcher, webrtc, {}, dispatcher.main(), {});
    peersMade.push_back(webrtc.record);
    webrtc.record->channel("control")->setState(DataChannelState::open);
    host->watchers()["w1"] = w;
  }

  void switchTo(std::optional<int64_t> id) { host->hooks().switchDisplay(id, viewerSession()); }
  void screens(std::vector<uint32_t> ids) { host->hooks().setExtraScreens(ids, viewerSession()); }
  void focus(std::optional<int64_t> id) { host->hooks().focusScreen(id); }

  std::vector<int64_t> displaysTold(size_t peer = 0) const {
    std::vector<int64_t> out;
    for (const auto& m : sentToViewer("display", peer)) out.push_back(m["id"].get<int64_t>());
    return out;
  }
  // The "screens" slots last sent, as (mid, display) pairs.
  std::vector<std::pair<std::string, int64_t>> lastSlots() const {
    std::vector<std::pair<std::string, int64_t>> out;
    const auto all = sentToViewer("screens");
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

  void holdKey() {
    ControlMessage press;
    press.t = "key";
    press.code = "KeyA";
    press.down = true;
    host->injector().handle(press);
    dispatcher.runUntilIdle();
  }

  int whiteboardStops = 0;
};

TEST_F(HostDisplayChoice, RequestsDuringASwitchCollapseIntoTheLastOne) {
  signedIn(4);
  const auto before = streamsStarted().size();
  switchTo(2);
  switchTo(3);  // A, B and C while the switch to 2 runs
  switchTo(4);
  switchTo(0);
  EXPECT_TRUE(host->viewer().switchingDisplay);
  EXPECT_EQ(host->viewer().pendingDisplay, 0u);
  dispatcher.runUntilIdle();

  EXPECT_EQ(displaysTold(), (std::vector<int64_t>{2, 0}));
  EXPECT_EQ(host->displayID(), 0u);
  EXPECT_FALSE(host->viewer().switchingDisplay);
  EXPECT_FALSE(host->viewer().pendingDisplay);
  const auto started = streamsStarted();
  ASSERT_GT(started.size(), before);
  EXPECT_EQ(started[before], 2u);
  EXPECT_EQ(host->capturer().currentDisplay(), 0u) << "then all screens, never 3 or 4 alone";
  EXPECT_EQ(whiteboardStops, 2);
  const auto told = sentToViewer("display").back();
  EXPECT_EQ(told["displays"].size(), 5u) << "the new listing";
  EXPECT_TRUE(log.contains("switched to another display"));
}

TEST_F(HostDisplayChoice, ADisplayAlreadyShownOrNotOfferedIsNoRequest) {
  signedIn(2);
  const auto streams = capture.streams->streams().size();
  for (std::optional<int64_t> id : {std::optional<int64_t>(1), std::optional<int64_t>(7), std::optional<int64_t>(-1),
                                    std::optional<int64_t>(4294967298), std::optional<int64_t>()}) {
    switchTo(id);
    dispatcher.runUntilIdle();
  }
  EXPECT_TRUE(sentToViewer("display").empty());
  EXPECT_EQ(capture.streams->streams().size(), streams);
  EXPECT_EQ(whiteboardStops, 0);
  EXPECT_FALSE(host->viewer().switchingDisplay);
}

TEST_F(HostDisplayChoice, AFailedSwitchGoesBackToThePreviousDisplayTellsEveryoneAndTheNextRequestWorks) {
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
    freshCapture();
    signedIn(2);
    addWatcher();
    c.breakIt(capture);
    switchTo(2);
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("display switch failed: "));
    EXPECT_EQ(host->displayID(), 1u);
    EXPECT_EQ(capture.streams->last()->filter().displayID, 1u) << "capture of the previous display again";
    EXPECT_EQ(displaysTold(), (std::vector<int64_t>{1}));
    EXPECT_EQ(displaysTold(1), (std::vector<int64_t>{1})) << "the watcher is told too";
    EXPECT_FALSE(host->viewer().switchingDisplay);

    c.mendIt(capture);
    switchTo(2);
    dispatcher.runUntilIdle();
    EXPECT_EQ(displaysTold(), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(host->displayID(), 2u);
  }
}

TEST_F(HostDisplayChoice, ADisplayThatWentAwayLeavesThePictureAndTellsOnlyThePrimaryViewer) {
  signedIn(3);
  addWatcher();
  switchTo(3);
  displays(2);  // display 3 goes before the listing
  dispatcher.runUntilIdle();
  EXPECT_EQ(displaysTold(), (std::vector<int64_t>{1}));
  EXPECT_EQ(sentToViewer("display").back()["displays"].size(), 3u) << "the new listing: 1, 2, all";
  EXPECT_TRUE(displaysTold(1).empty());
  EXPECT_EQ(host->displayID(), 1u);
  EXPECT_FALSE(host->viewer().switchingDisplay);
}

TEST_F(HostDisplayChoice, ExtraScreensAreToldBySlotAndAllScreensLeavesNone) {
  signedIn(3, 2);
  screens({2, 3});
  dispatcher.runUntilIdle();
  EXPECT_EQ(lastSlots(), (std::vector<std::pair<std::string, int64_t>>{{"m2", 2}, {"m3", 3}}));
  EXPECT_EQ(host->viewer().wantedExtras, (std::vector<uint32_t>{2, 3}));

  switchTo(0);
  dispatcher.runUntilIdle();
  EXPECT_EQ(displaysTold(), (std::vector<int64_t>{0}));
  EXPECT_TRUE(lastSlots().empty()) << "all screens on the main track: every extra track released";
  EXPECT_EQ(sentToViewer("screens").size(), 2u);
}

TEST_F(HostDisplayChoice, ExtraScreensNeedATrack) {
  signedIn(3, 0);
  screens({2});
  dispatcher.runUntilIdle();
  EXPECT_TRUE(host->viewer().wantedExtras.empty());
  EXPECT_TRUE(sentToViewer("screens").empty());
}

TEST_F(HostDisplayChoice, InputOnAnExtraScreenFallsBackWhenItsSlotGoes) {
  signedIn(3, 1);
  screens({2});
  dispatcher.runUntilIdle();
  focus(2);
  EXPECT_EQ(host->viewer().inputDisplay.value(), 2u);
  screens({3});
  dispatcher.runUntilIdle();
  EXPECT_EQ(lastSlots(), (std::vector<std::pair<std::string, int64_t>>{{"m2", 3}}));
  EXPECT_FALSE(host->viewer().inputDisplay.value());

  // A capture that dies frees its slot by itself: a fresh "screens" follows.
  focus(3);
  ASSERT_EQ(host->viewer().inputDisplay.value(), 3u);
  const auto told = sentToViewer("screens").size();
  for (const auto& s : capture.streams->running())
    if (s->filter().displayID == 3) s->emitStop("the display went to sleep");
  dispatcher.runUntilIdle();
  EXPECT_EQ(sentToViewer("screens").size(), told + 1);
  EXPECT_TRUE(lastSlots().empty());
  EXPECT_FALSE(host->viewer().inputDisplay.value());
}

TEST_F(HostDisplayChoice, FocusGoesOnlyToAShownExtraScreenAndLetsGoOfHeldInputOnceEachMove) {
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
    holdKey();
    ASSERT_EQ(poster->keysDown().size(), 1u);
    focus(c.id);
    dispatcher.runUntilIdle();
    EXPECT_EQ(host->viewer().inputDisplay.value(), c.input);
    EXPECT_EQ(poster->keysDown().empty(), c.releases);
  }
}

TEST_F(HostDisplayChoice, QualityGoesToThePeerOnlyForASignedInViewer) {
  displays(1);
  makeHost();
  host->hooks().setQualityMode(QualityMode::best);
  EXPECT_EQ(host->viewer().qualityMode.value(), QualityMode::automatic) << "not signed in";
  signIn(true);
  int wallpaper = 0, info = 0;
  host->hooks().updateWallpaper = [&] { ++wallpaper; };
  host->hooks().sendQualityInfo = [&] { ++info; };
  host->hooks().setQualityMode(QualityMode::fast);
  EXPECT_EQ(host->viewer().qualityMode.value(), QualityMode::fast);
  EXPECT_EQ(wallpaper, 1);
  EXPECT_EQ(info, 1);
  SignalMessage left("peer-left");
  left.session = "s1";
  channel()->play(left);
  EXPECT_EQ(host->viewer().qualityMode.value(), QualityMode::automatic) << "a session's choice ends with it";
}

TEST_F(HostDisplayChoice, AnUndecidedViewerHasThePointerLeftOutForTwoSecondsThenPaintedIn) {
  displays(1);
  makeHost();
  signIn(true);
  host->updatePointerInVideo();
  dispatcher.runUntilIdle();
  EXPECT_FALSE(host->pointerInVideo());
  EXPECT_TRUE(log.contains("the viewers draw the pointer: it is left out of the picture"));
  dispatcher.advance(2040ms);
  EXPECT_FALSE(host->pointerInVideo());
  dispatcher.advance(20ms);  // the re-check comes 2.05 s after sign-in
  EXPECT_TRUE(host->pointerInVideo());
  EXPECT_TRUE(log.contains("the pointer is painted into the picture"));
  std::vector<bool> told;
  for (const auto& m : sentToViewer("pointer-video")) told.push_back(m["on"].get<bool>());
  EXPECT_EQ(told, (std::vector<bool>{false, true}));
}

TEST_F(HostDisplayChoice, ThePointerFollowsEveryViewersChoiceAndNobodyMeansPainted) {
  signedIn(1);
  addWatcher();
  auto& v = host->viewer();
  auto watcher = host->watchers().at("w1");
  struct Case {
    const char* name;
    std::optional<bool> admin, watcher;
    bool inVideo;
  };
  const Case cases[] = {
      {"both draw it", true, true, false},
      {"the watcher has not said, within its 2 s", true, std::nullopt, false},
      {"one wants it painted", true, false, true},
      {"both draw it again", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v.adminDrawsPointer = c.admin;
    watcher->drawsPointer = c.watcher;
    watcher->since = dispatcher.now();
    host->updatePointerInVideo();
    dispatcher.runUntilIdle();
    EXPECT_EQ(host->pointerInVideo(), c.inVideo);
    EXPECT_EQ(host->capturer().showsCursor(), c.inVideo);
    EXPECT_EQ(sentToViewer("pointer-video", 1).back()["on"], c.inVideo) << "the watcher is told too";
  }

  // Nobody left: painted, without a log line.
  const auto lines = log.entries().size();
  host->watchers().clear();
  SignalMessage left("peer-left");
  left.session = "s1";
  channel()->play(left);
  dispatcher.runUntilIdle();
  EXPECT_TRUE(host->pointerInVideo());
  for (size_t i = lines; i < log.entries().size(); ++i)
    EXPECT_EQ(log.entries()[i].line.find("pointer"), std::string::npos) << log.entries()[i].line;
}

// A change of the pointer decision reaches the capturers in the order made:
// quick changes end with the last one applied.
TEST_F(HostDisplayChoice, PointerDecisionsReachTheCapturerInTheOrderMade) {
  signedIn(2, 1);
  screens({2});
  dispatcher.runUntilIdle();
  auto& v = host->viewer();
  std::vector<bool> decided;
  for (std::optional<bool> draws : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>(true),
                                    std::optional<bool>(false), std::optional<bool>(true)}) {
    v.adminDrawsPointer = draws;
    host->updatePointerInVideo();  // no queue runs in between
    decided.push_back(host->pointerInVideo());
  }
  EXPECT_EQ(decided, (std::vector<bool>{false, true, false, true, false}));
  dispatcher.runUntilIdle();
  for (const auto& s : capture.streams->running())
    EXPECT_FALSE(s->configuration().showsCursor) << "display " << s->filter().displayID;
  EXPECT_FALSE(host->capturer().showsCursor());
}

// A switch task of an ended session leaves the next session's switch alone.
TEST_F(HostDisplayChoice, AStaleSwitchLeavesTheNextSessionsSwitchRunning) {
  signedIn(3);
  std::optional<bool> switchingWhenNewStarts;
  bool handedOver = false;
  capture.streams->onMake = [&](FakeScreenStream& stream) {
    const uint32_t id = stream.filter().displayID;
    if (id == 2 && !handedOver) {
      // The first viewer leaves while capture of 2 starts; the next one
      // signs in and asks for 3.
      handedOver = true;
      SignalMessage left("peer-left");
      left.session = "s1";
      channel()->play(left);
      join("s2");
      signIn(true);
      host->hooks().switchDisplay(3, viewerSession());
    } else if (id == 3) {
      switchingWhenNewStarts = host->viewer().switchingDisplay;
      host->hooks().switchDisplay(0, viewerSession());  // a request during the new switch
    }
  };
  switchTo(2);
  dispatcher.runUntilIdle();
  ASSERT_TRUE(switchingWhenNewStarts.has_value());
  EXPECT_TRUE(*switchingWhenNewStarts) << "the old session's switch ended without clearing the new one's";
  EXPECT_EQ(displaysTold(1), (std::vector<int64_t>{3, 0})) << "the request during the switch waited for it";
  EXPECT_FALSE(host->viewer().switchingDisplay);
}

}  // namespace
