// The end of the primary viewer's session from every status, the end of a
// watcher, and disconnecting every viewer.
#include "HostController/HostFixture.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class SessionEnd : public HostFixture {
 protected:
  // Records which hook of a session's end ran, in order.
  void recordHooks(HostController& h) {
    auto& k = h.hooks();
    auto note = [this](const char* name) { return [this, name] { hooksRun.push_back(name); }; };
    k.endFeatures = note("endFeatures");
    k.stopWhiteboard = note("stopWhiteboard");
    k.endBlackScreen = note("endBlackScreen");
    k.stopBandwidthWatch = note("stopBandwidthWatch");
    k.closeKeepingUsage = [this](const std::shared_ptr<PeerSession>& peer) {
      hooksRun.push_back("closeKeepingUsage");
      peer->close();
    };
    k.broadcastRoster = note("broadcastRoster");
    k.stopCaptureIfNobodyWatches = note("stopCaptureIfNobodyWatches");
    k.updatePointerInVideo = note("updatePointerInVideo");
    k.closePairing = note("closePairing");
  }

  // Puts a value in every per-session field.
  static void fillSession(HostController& h, TaskHandle lockTimer) {
    auto& v = h.viewer();
    v.consentPending = true;
    v.hostNonce = "a-host-nonce-of-the-offer";
    v.offerSDP = "v=0";
    v.verifying = true;
    v.switchingDisplay = true;
    v.pendingDisplay = 2;
    v.loginAttempts = 2;
    v.adminDrawsPointer = true;
    v.wantedExtras = {2};
    v.inputDisplay.setValue(2);
    v.soundOn.setValue(true);
    v.lockTimer = lockTimer;
  }

  void holdKey(HostController& h) {
    ControlMessage press;
    press.t = "key";
    press.code = "KeyA";
    press.down = true;
    h.injector().handle(press);
    dispatcher.runUntilIdle();
    ASSERT_EQ(poster->take().size(), 1u);
  }

  std::vector<std::string> hooksRun;
};

TEST_F(SessionEnd, FromEachStatusEverythingOfTheSessionIsResetAndItsWorkGoesStale) {
  struct Case {
    const char* name;
    bool channelReady;
    bool withViewer;
    bool signedIn;
    std::optional<HostStatus> forced;  // set after the viewer's steps
    HostStatus after;
  };
  const Case cases[] = {
      {"stopped", false, false, false, std::nullopt, HostStatus::stopped()},
      {"connecting", false, false, false, HostStatus::connecting(), HostStatus::connecting()},
      {"connecting, a channel ready", true, false, false, HostStatus::connecting(), HostStatus::waiting()},
      {"waiting", true, false, false, std::nullopt, HostStatus::waiting()},
      {"authenticating", true, true, false, std::nullopt, HostStatus::waiting()},
      {"active", true, true, true, std::nullopt, HostStatus::waiting()},
      {"problem", true, true, false, HostStatus::problem("Screen capture is not allowed"),
       HostStatus::problem("Screen capture is not allowed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    firebases.clear();
    hooksRun.clear();
    auto host = support();
    playSessionStarts(*host);
    recordHooks(*host);
    auto& fb = *firebases[0];
    host->start();
    if (c.channelReady) fb.comeUp();
    if (c.withViewer) fb.join("s1");
    if (c.signedIn) playSignIn(*host);
    if (c.forced) host->setStatus(*c.forced);
    const HostStatus before = host->status();
    auto peer = host->viewer().peer;

    holdKey(*host);
    int lockTicks = 0;
    fillSession(*host, host->main().every(2s, [&] { ++lockTicks; }));
    std::shared_ptr<ViewerSession> ended = host->viewerHandle();
    const std::weak_ptr<ViewerSession> gone = ended;
    bool staleRan = false;
    host->schedule(1s, ended, [&] { staleRan = true; });
    auto deadline = host->schedule(8s, ended, [] {});
    host->viewer().answerDeadline = deadline;
    // The link watch: its address line comes first, its timers stop.
    int linkTicks = 0;
    host->viewer().linkStatsTimer = host->main().every(3s, [&] { ++linkTicks; });
    host->viewer().linkGatherTimeout = host->main().postAfter(4s, [&] { ++linkTicks; });
    host->viewer().addrLocal.add("candidate:2 1 udp 1686052607 203.0.113.7 50001 typ srflx raddr 10.0.0.2 rport 50000");
    const size_t linesBefore = log.entries().size();
    hooksRun.clear();

    host->endSession("test over");

    EXPECT_TRUE(ended->ended());
    EXPECT_NE(host->viewerHandle(), ended) << "a blank session takes its place";
    EXPECT_FALSE(host->viewer().ended());
    EXPECT_FALSE(host->viewer().active);
    EXPECT_FALSE(host->viewer().peer);
    const auto& v = *ended;
    EXPECT_FALSE(v.active);
    EXPECT_FALSE(v.peer);
    EXPECT_FALSE(v.primarySession);
    EXPECT_FALSE(v.consentPending);
    EXPECT_FALSE(v.hostNonce);
    EXPECT_FALSE(v.offerSDP);
    EXPECT_FALSE(v.accepted);
    EXPECT_FALSE(v.verifying);
    EXPECT_FALSE(v.switchingDisplay);
    EXPECT_FALSE(v.pendingDisplay);
    EXPECT_EQ(v.loginAttempts, 0);
    EXPECT_FALSE(v.adminDrawsPointer);
    EXPECT_TRUE(v.wantedExtras.empty());
    EXPECT_FALSE(v.inputDisplay.value());
    EXPECT_FALSE(v.gate.value());
    EXPECT_FALSE(v.restricted.value());
    EXPECT_FALSE(v.soundOn.value());
    EXPECT_TRUE(deadline.isCancelled());
    EXPECT_FALSE(v.answerDeadline.isValid());
    EXPECT_TRUE(log.contains("session ended: test over"));
    {
      auto entries = log.entries();
      ASSERT_GE(entries.size(), linesBefore + 2);
      EXPECT_EQ(entries[linesBefore].line, "link: public address of this computer 203.0.113.7");
      EXPECT_EQ(entries[linesBefore + 1].line, "session ended: test over");
    }
    EXPECT_FALSE(v.linkStatsTimer.isValid());
    EXPECT_FALSE(v.linkGatherTimeout.isValid());

    // The held key is let go.
    dispatcher.runUntilIdle();
    auto released = poster->take();
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].type, InputEventType::keyUp);
    EXPECT_EQ(released[0].code, "KeyA");

    if (peer) {
      EXPECT_TRUE(peersMade.back()->closed);
      EXPECT_FALSE(host->sinks().contains(peer));
      EXPECT_FALSE(v.controllerToken.value());
    }
    const bool wasActive = before.is(HostStatus::Kind::active);
    std::vector<std::string> expected{"endFeatures", "stopWhiteboard", "endBlackScreen", "stopBandwidthWatch"};
    if (peer && wasActive) expected.push_back("closeKeepingUsage");
    if (peer) expected.push_back("broadcastRoster");
    expected.push_back("stopCaptureIfNobodyWatches");
    expected.push_back("updatePointerInVideo");
    EXPECT_EQ(hooksRun, expected);
    EXPECT_EQ(host->status(), c.after);

    dispatcher.advance(10s);
    EXPECT_FALSE(staleRan) << "work of the ended session does nothing";
    EXPECT_EQ(lockTicks, 0) << "the lock watch stopped";
    EXPECT_EQ(linkTicks, 0) << "the link watch stopped";
    ended.reset();
    dispatcher.runUntilIdle();
    EXPECT_TRUE(gone.expired()) << "the ended session is let go";
    host->stop();
  }
}

TEST_F(SessionEnd, StoppingReportsWaitingThenStoppedAndEndsEveryPart) {
  auto host = support();
  playSessionStarts(*host);
  recordHooks(*host);
  auto& fb = *firebases[0];
  host->start();
  fb.comeUp();
  fb.join("s1");
  playSignIn(*host);
  statuses.clear();
  hooksRun.clear();

  host->stop();
  EXPECT_EQ(statusNames(), (std::vector<std::string>{"waiting", "stopped"}));
  EXPECT_TRUE(log.contains("session ended: host stopped"));
  EXPECT_EQ(hooksRun.back(), "closePairing");
  EXPECT_EQ(fb.stops, 1);
  EXPECT_FALSE(host->started());
  EXPECT_FALSE(host->tempKeeper().ticking());
  fb.clearSent();
  dispatcher.advance(600s);
  EXPECT_TRUE(fb.sent.empty()) << "no tick after stop()";

  // A later start starts the same channels again.
  host->start();
  EXPECT_EQ(fb.starts, 2);
  EXPECT_EQ(host->channels().all().size(), 1u);
}

TEST_F(SessionEnd, StoppingAHostNeverStartedLogsTheEmptySessionAndReportsNothing) {
  auto host = support();
  host->stop();
  EXPECT_TRUE(log.contains("session ended: host stopped"));
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(firebases[0]->stops, 1);
}

TEST_F(SessionEnd, DisconnectingDropsTheViewerAndEndsTheSession) {
  auto host = support();
  playSessionStarts(*host);
  auto& fb = *firebases[0];
  host->start();
  fb.comeUp();
  host->disconnectViewer();
  EXPECT_FALSE(log.contains("disconnected from the menu")) << "nobody to disconnect";

  fb.join("s1");
  playSignIn(*host);
  EXPECT_EQ(host->viewerCount(), 1);
  EXPECT_TRUE(host->guestConnected() == false) << "no accepted handshake in this play";
  fb.clearSent();
  host->disconnectViewer();
  ASSERT_EQ(fb.sentTypes(), (std::vector<std::string>{"drop-viewer"}));
  EXPECT_EQ(fb.sent[0].session, "s1");
  EXPECT_TRUE(log.contains("session ended: disconnected from the menu"));
  EXPECT_EQ(host->viewerCount(), 0);
  EXPECT_EQ(host->status(), HostStatus::waiting());
}

class WatcherEnd : public SessionEnd {
 protected:
  std::shared_ptr<Watcher> admit(HostController& h, const std::string& session, bool signedIn) {
    auto w = std::make_shared<Watcher>(session, h.watchers().size() + 1, std::nullopt, std::nullopt,
                                       "Viewer " + session, SessionSource(), dispatcher.now());
    w->gate = signedIn;
    w->peer = PeerSession::create(dispatcher, webrtc, {}, dispatcher.main(), {});
    peersMade.push_back(webrtc.record);
    h.sinks().add(w->peer);
    h.watchers()[session] = w;
    return w;
  }
};

TEST_F(WatcherEnd, AWatcherEndsOnceAndControlGoesBackToTheSignedInPrimaryViewer) {
  auto host = mac(false, true);
  playSessionStarts(*host);
  recordHooks(*host);
  auto& fb = *firebases[0];
  host->start();
  fb.comeUp();
  fb.join("s1");
  playSignIn(*host);
  auto w = admit(*host, "w1", true);
  int deadlineRan = 0;
  w->deadlines.push_back(host->main().postAfter(8s, [&] { ++deadlineRan; }));
  host->viewer().controllerToken.setValue("w1");
  EXPECT_EQ(host->watcherCount(), 1);
  EXPECT_EQ(host->viewerCount(), 2);
  EXPECT_EQ(host->watcherNames(), (std::vector<std::string>{"Viewer w1"}));
  fb.clearSent();
  hooksRun.clear();

  host->endWatcher(w, "timed out", true, std::string("auth-failed"));
  host->endWatcher(w, "timed out", true, std::string("auth-failed"));
  ASSERT_EQ(fb.sentTypes(), (std::vector<std::string>{"notice", "drop-viewer"}));
  EXPECT_EQ(fb.sent[0].code, "auth-failed");
  EXPECT_EQ(fb.sent[0].session, "w1");
  EXPECT_EQ(fb.sent[1].session, "w1");
  EXPECT_TRUE(host->watchers().empty());
  EXPECT_TRUE(peersMade.back()->closed);
  EXPECT_EQ(host->viewer().controllerToken.value(), "admin");
  EXPECT_EQ(hooksRun, (std::vector<std::string>{"broadcastRoster", "updatePointerInVideo", "stopCaptureIfNobodyWatches"}));
  EXPECT_EQ(viewersChanges, 1);
  dispatcher.advance(10s);
  EXPECT_EQ(deadlineRan, 0);
  host->stop();
}

TEST_F(WatcherEnd, ControlHeldByALeavingWatcherGoesToNobodyWithoutASignedInPrimaryViewer) {
  auto host = mac(false, true);
  auto& fb = *firebases[0];
  host->start();
  fb.comeUp();
  auto w = admit(*host, "w1", false);
  host->viewer().controllerToken.setValue("w1");
  SignalMessage left("peer-left");
  left.session = "w1";
  fb.clearSent();
  fb.play(left);
  EXPECT_TRUE(fb.sent.empty()) << "a watcher that left is not dropped";
  EXPECT_FALSE(host->viewer().controllerToken.value());
  EXPECT_TRUE(log.contains("watcher left: viewer left"));
}

TEST_F(WatcherEnd, DisconnectingWithOnlyWatchersDropsEachAndLeavesThePrimaryStateAlone) {
  auto host = mac(false, true);
  auto& fb = *firebases[0];
  host->start();
  fb.comeUp();
  admit(*host, "w1", true);
  admit(*host, "w2", false);
  const auto primary = host->viewerHandle();
  fb.clearSent();
  host->disconnectViewer();
  EXPECT_EQ(fb.sentTypes(), (std::vector<std::string>{"drop-viewer", "drop-viewer"}));
  EXPECT_TRUE(host->watchers().empty());
  EXPECT_EQ(host->viewerHandle(), primary) << "the primary viewer's session object stays";
  EXPECT_FALSE(log.contains("session ended"));
}

TEST_F(WatcherEnd, LosingTheFirebaseChannelEndsEveryWatcherWithoutADrop) {
  auto host = mac(false, true);
  auto& fb = *firebases[0];
  host->start();
  fb.comeUp();
  admit(*host, "w1", true);
  fb.clearSent();
  fb.play(State::offline);
  EXPECT_TRUE(host->watchers().empty());
  EXPECT_TRUE(fb.sent.empty());
  EXPECT_TRUE(log.contains("watcher left: relay connection lost"));
}

}  // namespace
