// Further viewers of a mac-mode session along the whole host, in virtual
// time: a watcher that joins through the Firebase channel, signs in and
// meets the roster, the picture, the pointer reckoning and the control the
// primary viewer hands over; a watch code turned off by wrong proofs; the
// end of watchers through the host. What the watcher keeper does on its
// own is in WatcherKeeperTest.cpp.
#include "HostController/WatcherFixture.h"
#include "TestSupport/HostInside.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class Watchers : public WatcherFixture {
 protected:
  // Opens the watch code from the primary viewer's side and answers it.
  std::string openWatchCode() {
    frame(primary, R"({"t":"ctl-invite","on":true})");
    EXPECT_TRUE(inside(*host).watchCode());
    return inside(*host).watchCode() ? inside(*host).watchCode()->value : std::string();
  }
  static std::string wrong(const std::string& code) { return code == "000000" ? "111111" : "000000"; }
  void leave(const std::string& session) {
    SignalMessage left("peer-left");
    left.session = session;
    play(fb(), left);
  }
  size_t injected() { return poster->take().size(); }
};

TEST_F(Watchers, AWatchCodeSwitchedOffByWrongProofsLeavesTheRosterAndTheAnnouncement) {
  primaryIn();
  const std::string code = openWatchCode();
  inside(*host).watchCode()->failures = 9;
  ASSERT_TRUE(joinWatcher("w1"));
  const auto wrongAnswer = codeAnswer("w1", wrong(code));
  fb().clearSent();
  const size_t rosters = countOf(primary, "roster");
  play(fb(), wrongAnswer);
  EXPECT_TRUE(inside(*host).watchCode()->isOff);
  EXPECT_EQ(saidTo("w1"), (std::vector<std::string>{"notice:auth-failed", "drop-viewer"}));
  bool announced = false;
  for (const auto& m : fb().sent) announced |= !m.session && m.t.rfind("guest-", 0) == 0;
  EXPECT_TRUE(announced) << "guest access is announced again";
  ASSERT_EQ(countOf(primary, "roster"), rosters + 1);
  EXPECT_FALSE(sentOn(primary).back().contains("invite")) << "the roster no longer offers the code";
}

TEST_F(Watchers, ASignedInWatcherMeetsEveryViewerInTheRoster) {
  primaryIn();
  for (const char* s : {"w1", "w2"}) {
    SCOPED_TRACE(s);
    watcherIn(s);
    auto sent = sentOn(records[s]);
    EXPECT_EQ(typesOn(records[s]).back(), "roster") << "after challenge, hello and pointer";
    EXPECT_EQ(sent.back()["you"], s);
    EXPECT_EQ(sent[2]["on"], inside(*host).pointerInVideo());
  }
  auto roster = sentOn(primary).back();
  EXPECT_EQ(roster["t"], "roster");
  EXPECT_EQ(roster["viewers"].size(), 3u);
  EXPECT_EQ(host->watcherNames(), (std::vector<std::string>{"Viewer 2", "Viewer 3"}));
  EXPECT_EQ(host->viewerCount(), 3);
}

TEST_F(Watchers, AWatcherGetsTheNewestPictureAtOnceAndEveryOneAfter) {
  primaryIn();  // capture sent one picture when it started; the screen stands still since
  watcherIn("w1");
  auto screen = records["w1"]->sender("screen");
  ASSERT_EQ(screen->frames().size(), 1u) << "the picture of a still screen";
  watcherIn("w2");
  EXPECT_EQ(records["w2"]->sender("screen")->frames().size(), 1u) << "still held for the next one";

  capture.streams->last()->emitPicture(0x405060);
  dispatcher.runUntilIdle();
  EXPECT_EQ(screen->frames().size(), 2u);
  EXPECT_EQ(primary->sender("screen")->frames().size(), 2u);
}

TEST_F(Watchers, AWatchersInputReachesTheDesktopOnlyWhileItHoldsControl) {
  primaryIn();
  watcherIn("w1");
  auto w1 = records["w1"];
  const std::string move = R"({"t":"move","x":0.5,"y":0.5})";
  const std::string button = R"({"t":"btn","b":0,"down":true,"x":0.5,"y":0.5})";
  frame(w1, move);
  frame(w1, move, "pointer");
  EXPECT_EQ(injected(), 0u) << "not in control";

  frame(primary, R"({"t":"ctl-grant","to":"w1"})");
  ASSERT_EQ(inside(*host).viewer().controllerToken.value(), ControlHolder::watcher("w1"));
  poster->take();
  frame(w1, move);
  frame(w1, button, "pointer");
  EXPECT_EQ(injected(), 1u) << "the move; a button never passes on the pointer channel";
  frame(primary, move);
  EXPECT_EQ(injected(), 0u) << "the primary viewer does not hold control now";
}

TEST_F(Watchers, APointerChoiceWithoutOnCountsAsFalse) {
  primaryIn();
  frame(primary, R"({"t":"pointer-local","on":true})");
  watcherIn("w1");
  frame(records["w1"], R"({"t":"pointer-local","on":true})");
  EXPECT_FALSE(inside(*host).pointerInVideo()) << "everyone draws the pointer";
  frame(records["w1"], R"({"t":"pointer-local"})");
  EXPECT_EQ(watcher("w1")->drawsPointer, false);
  EXPECT_TRUE(inside(*host).pointerInVideo());
}

TEST_F(Watchers, EndingAControllingWatcherHandsControlBack) {
  primaryIn();
  watcherIn("w1");
  watcherIn("w2");
  frame(primary, R"({"t":"ctl-grant","to":"w1"})");
  frame(records["w1"], R"({"t":"key","code":"KeyA","down":true})");
  EXPECT_FALSE(poster->keysDown().empty());
  leave("w1");
  EXPECT_EQ(inside(*host).viewer().controllerToken.value(), ControlHolder::primary());
  EXPECT_TRUE(poster->keysDown().empty()) << "what it held down is released";
  EXPECT_EQ(sentOn(primary).back()["controller"], "admin");

  frame(primary, R"({"t":"ctl-grant","to":"w2"})");
  leave("p1");
  leave("w2");
  EXPECT_EQ(inside(*host).viewer().controllerToken.value(), ControlHolder::none()) << "nobody without a primary viewer";
}

TEST_F(Watchers, AWatcherEndsOnceAndTheMenuDisconnectDropsEachWatcher) {
  primaryIn();
  watcherIn("w1");
  watcherIn("w2");
  ASSERT_TRUE(joinWatcher("w3"));
  auto w1 = watcher("w1");
  inside(*host).endWatcher(w1, "removed by the person in charge", true, std::string("removed"));
  inside(*host).endWatcher(w1, "removed by the person in charge", true, std::string("removed"));
  EXPECT_EQ(saidTo("w1"), (std::vector<std::string>{"offer", "notice:removed", "drop-viewer"}));

  leave("p1");
  ASSERT_FALSE(inside(*host).viewer().peer);
  fb().clearSent();
  host->disconnectViewer();
  dispatcher.runUntilIdle();
  EXPECT_EQ(saidTo("w2"), std::vector<std::string>{"drop-viewer"});
  EXPECT_EQ(saidTo("w3"), std::vector<std::string>{"drop-viewer"});
  EXPECT_EQ(saidTo("p1"), std::vector<std::string>{}) << "the primary viewer had left";
  EXPECT_TRUE(inside(*host).watchers().empty());
  EXPECT_TRUE(records["w2"]->closed);
  EXPECT_FALSE(inside(*host).capturer().isCapturing()) << "nobody watches any more";
}

TEST_F(Watchers, AWatcherWhoseSessionIdReadsAdminNeverActsWhileThePrimaryViewerHoldsControl) {
  primaryIn();
  watcherIn("admin");
  auto impostor = records["admin"];
  poster->take();
  frame(impostor, R"({"t":"move","x":0.5,"y":0.5})");
  frame(impostor, R"({"t":"btn","b":0,"down":true,"x":0.5,"y":0.5})");
  frame(impostor, R"({"t":"key","code":"KeyA","down":true})");
  frame(impostor, R"({"t":"move","x":0.25,"y":0.25})", "pointer");
  EXPECT_EQ(injected(), 0u) << "session ids are chosen by viewers; the primary viewer's control is not a name";
  frame(primary, R"({"t":"move","x":0.5,"y":0.5})");
  EXPECT_EQ(injected(), 1u) << "the primary viewer still does";
  EXPECT_EQ(sentOn(primary).back()["controller"], "admin") << "the roster names the primary viewer as before";
}

TEST_F(Watchers, FramesOfAnEndedPrimaryViewerReachNothingWhileTheNextOneIsSignedIn) {
  primaryIn();
  auto ended = primary;
  ASSERT_TRUE(host->status().is(Kind::active)) << "its peer stays open a while for its usage figures";
  auto* endedConnection = webrtc.connection;
  endedConnection->holdStats(true);  // they are still on their way
  leave("p1");
  ASSERT_FALSE(ended->closed);
  primaryIn(false, "p2");
  ASSERT_NE(primary, ended);
  poster->take();
  frame(ended, R"({"t":"key","code":"KeyA","down":true})");
  frame(ended, R"({"t":"btn","b":0,"down":true,"x":0.5,"y":0.5})");
  frame(ended, R"({"t":"move","x":0.5,"y":0.5})", "pointer");
  frame(ended, R"({"t":"audio","down":true})");
  EXPECT_EQ(injected(), 0u);
  EXPECT_FALSE(inside(*host).viewer().soundOn.value()) << "the new viewer's sound is its own";
  frame(primary, R"({"t":"move","x":0.5,"y":0.5})", "pointer");
  EXPECT_EQ(injected(), 1u) << "the new viewer's input passes";

  // Its usage figures come at last, and the old peer closes.
  endedConnection->answerHeldStats();
  dispatcher.runUntilIdle();
  EXPECT_TRUE(ended->closed);
}

}  // namespace
