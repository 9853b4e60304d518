// The controller's side of signalling: channel states and the status they
// give, the messages of a viewer and of the channels, channel replacement,
// and a capture that stops under a viewer.
#include "HostController/HostFixture.h"
#include "TessalyCore/Protocol/Json.h"
#include "TestSupport/HostInside.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class HostSignalling : public HostFixture {
 protected:
  bool logged(const std::string& line) const { return log.contains(line); }
  // Starts the host's capture of a display and runs it to its end.
  bool startCapture(HostController& host, uint32_t displayID) {
    std::optional<CaptureStatus> started;
    inside(host).capturer().start(displayID, [&](const CaptureStatus& s) { started = s; });
    dispatcher.runUntilIdle();
    return started && started->ok();
  }
};

TEST_F(HostSignalling, EachStatusChangeIsReportedOnce) {
  auto host = support();
  auto& fb = *firebases[0];
  host->start();
  EXPECT_EQ(fb.starts, 1);
  EXPECT_TRUE(statuses.empty()) << "start() reports nothing itself";

  fb.play(State::connecting);
  fb.play(State::connecting);
  fb.comeUp();
  fb.play(State::ready);
  fb.play(State::offline);
  fb.play(State::offline);
  fb.play(State::connecting);
  fb.comeUp();
  host->stop();
  fb.play(State::offline);  // the client's own report after stop() changes nothing
  EXPECT_EQ(statusNames(),
            (std::vector<std::string>{"connecting", "waiting", "connecting", "waiting", "stopped"}));
  EXPECT_EQ(fb.stops, 1);
}

TEST_F(HostSignalling, ChannelStatesInAMacHost) {
  auto host = mac(true, true);
  auto& home = *relays[0];
  auto& relay = *relays[1];
  auto& fb = *firebases[0];
  host->start();

  fb.comeUp();
  EXPECT_EQ(host->status(), HostStatus::waiting());
  const int changes = remoteChanges;
  home.play(State::connecting);
  home.play(State::offline);
  EXPECT_EQ(host->status(), HostStatus::waiting()) << "another channel is ready";
  EXPECT_EQ(remoteChanges, changes) << "the home channel is no remote";
  relay.play(State::connecting);
  EXPECT_EQ(remoteChanges, changes + 1);

  SignalMessage refused("error");
  home.play(refused);
  home.play(refused);
  EXPECT_EQ(host->status(), HostStatus::problem("Relay refused the connection: unknown"));
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), host->status()), 1);

  host->settingsChanged();
  EXPECT_EQ(host->status(), HostStatus::waiting()) << "a problem gives way with a channel ready";
  const auto reports = statuses.size();
  host->settingsChanged();
  EXPECT_EQ(statuses.size(), reports);

  fb.play(State::offline);
  EXPECT_EQ(host->status(), HostStatus::connecting());
  home.play(refused);
  host->settingsChanged();
  EXPECT_EQ(host->status().kind(), Kind::problem) << "no channel is ready";
}

TEST_F(HostSignalling, RefreshingConnectionsRestartsEveryClientOnlyWhenStartedAndIdle) {
  auto host = mac(true, false);
  host->refreshConnections();
  EXPECT_EQ(relays[0]->stops, 0);
  EXPECT_FALSE(logged("refreshing connections"));

  host->start();
  relays[0]->comeUp();
  host->refreshConnections();
  for (auto& r : relays) {
    EXPECT_EQ(r->stops, 1);
    EXPECT_EQ(r->starts, 2);
  }
  EXPECT_FALSE(inside(*host).channels().all()[0]->ready);
  EXPECT_TRUE(logged("refreshing connections"));
  EXPECT_EQ(host->status(), HostStatus::waiting()) << "left to the clients' reports";

  playSessionStarts(*host);
  relays[0]->comeUp();
  relays[0]->join("s1");
  host->refreshConnections();
  EXPECT_EQ(relays[0]->stops, 1) << "not while a viewer is connected";
}

TEST_F(HostSignalling, HostReadyAnnouncesGuestAccessAndAnOpenPairingWindowAndWarmsTheRelayList) {
  auto host = support();
  // The relay note's lines.
  auto notes = [this] {
    std::vector<std::string> out;
    for (const auto& e : log.entries())
      if (e.line.rfind("relay: ", 0) == 0) out.push_back(e.line);
    return out;
  };
  auto& fb = *firebases[0];
  host->start();
  inside(*host).mutablePairingWindow() = PairingWindow("ABCD2345", Date::now(dispatcher.wallClock()) - 100.5);
  const std::vector<IceServerConfig> stun{IceServerConfig{{"stun:stun.example:3478"}, std::nullopt, std::nullopt}};
  fb.comeUp(stun);

  EXPECT_EQ(inside(*host).channels().all()[0]->iceServers, stun);
  ASSERT_EQ(fb.relayRequests.size(), 1u);
  EXPECT_TRUE(fb.relayRequests[0].warm);
  EXPECT_EQ(fb.relayRequests[0].fallback, stun);
  EXPECT_EQ(fb.sentTypes(), (std::vector<std::string>{"guest-open", "pairing-open"}));
  EXPECT_EQ(fb.sent[1].seconds, 19) << "19.5 s left, truncated";

  RelayServers::Result turn{{IceServerConfig{{"turn:turn.example:3478"}, "u", "p"}}, true, "fresh"};
  fb.answerRelay(turn);
  EXPECT_EQ(notes(), std::vector<std::string>{"relay: available"});

  // Again every 600 s.
  dispatcher.advance(599s);
  EXPECT_EQ(fb.relayRequests.size(), 1u);
  dispatcher.advance(1s);
  EXPECT_EQ(fb.relayRequests.size(), 2u);
  fb.answerRelay(RelayServers::Result{{}, false, "no-relay"});
  EXPECT_EQ(notes(), (std::vector<std::string>{"relay: available", "relay: not available (no-relay)"}));
  fb.comeUp(stun);
  fb.answerRelay(std::nullopt);
  EXPECT_EQ(notes().size(), 2u) << "no answer, no note";

  // A later "host-ready" replaces the timer.
  EXPECT_EQ(fb.relayRequests.size(), 3u);
  dispatcher.advance(600s);
  EXPECT_EQ(fb.relayRequests.size(), 4u);
  host->stop();
  dispatcher.advance(1200s);
  EXPECT_EQ(fb.relayRequests.size(), 4u) << "stop() ends the warm timer";
}

TEST_F(HostSignalling, ASecondViewerIsBusyEvenWhileTheFirstIsStillStarting) {
  for (bool macMode : {false, true}) {
    SCOPED_TRACE(macMode ? "mac" : "support");
    firebases.clear();
    auto host = macMode ? mac(false, true) : support();
    int starts = 0;
    inside(*host).startSessionsWith([&](const std::optional<std::string>&) { ++starts; });
    auto& fb = *firebases[0];
    host->start();
    fb.comeUp();
    fb.clearSent();

    SignalMessage first("viewer-joined");
    first.session = "s1";
    first.provider = "anonymous";
    first.email = "ann@example.com";
    first.from = "987654321";
    first.fromName = "Ann";
    fb.play(first);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(inside(*host).viewer().active, inside(*host).channels().all().back());
    EXPECT_EQ(host->viewerEmail(), "ann@example.com");
    EXPECT_EQ(host->viewerProviderName(), "anonymous");
    EXPECT_EQ(host->viewerSource().from, "987654321");
    EXPECT_EQ(host->viewerSource().fromName, "Ann");

    fb.join("s2");
    EXPECT_EQ(starts, 1);
    ASSERT_EQ(fb.sentTypes(), (std::vector<std::string>{"error", "drop-viewer"}));
    EXPECT_EQ(fb.sent[0].code, "busy");
    EXPECT_EQ(fb.sent[0].session, "s2");
    EXPECT_EQ(fb.sent[1].session, "s2");
    EXPECT_EQ(host->viewerEmail(), "ann@example.com") << "the first viewer's session is untouched";
  }
}

TEST_F(HostSignalling, ASignedInSupportViewerStillMakesTheNextOneBusyAndAMacOneAWatcher) {
  for (bool macMode : {false, true}) {
    SCOPED_TRACE(macMode ? "mac" : "support");
    firebases.clear();
    auto host = macMode ? mac(false, true) : support();
    playSessionStarts(*host);
    auto& fb = *firebases[0];
    host->start();
    fb.comeUp();
    fb.join("s1");
    playSignIn(*host);
    fb.clearSent();
    const int peers = webrtc.made;
    fb.join("s2");
    dispatcher.runUntilIdle();
    EXPECT_EQ(webrtc.made - peers, macMode ? 1 : 0) << "a watcher's peer session";
    const std::vector<std::string> busy{"error", "drop-viewer"};
    EXPECT_EQ(fb.sentTypes(), macMode ? std::vector<std::string>{"offer"} : busy);
    if (macMode) {
      EXPECT_EQ(fb.sent[0].session, "s2");
    }
    host->stop();
  }
}

TEST_F(HostSignalling, ViewerMessagesReachThePrimarySessionOnlyFromItsChannelAndSession) {
  auto host = mac(false, true);
  playSessionStarts(*host);
  // An answer that reaches the primary session's check, which ends a
  // session that made no offer.
  auto answered = [this] {
    int n = 0;
    for (const auto& e : log.entries()) n += e.line == "session ended: unexpected or malformed answer";
    return n;
  };
  auto& home = *relays[0];
  auto& fb = *firebases[0];
  host->start();
  home.comeUp();
  fb.comeUp();

  // Without a session id on either side.
  home.play(SignalMessage("viewer-joined"));
  SignalMessage stray("answer");
  stray.session = "x";
  home.play(stray);
  fb.play(SignalMessage("answer"));
  EXPECT_EQ(answered(), 0) << "another session, another channel";
  home.play(SignalMessage("answer"));
  EXPECT_EQ(answered(), 1);
  home.play(SignalMessage("viewer-joined"));
  home.play(SignalMessage("peer-left"));
  EXPECT_TRUE(logged("session ended: viewer left"));

  // With a session id.
  fb.join("s1");
  fb.play(SignalMessage("answer"));
  SignalMessage answer("answer");
  answer.session = "s1";
  home.play(answer);
  EXPECT_EQ(answered(), 1) << "the session id is set; another channel";
  fb.play(answer);
  EXPECT_EQ(answered(), 2);
  fb.join("s1");

  SignalMessage ice("ice");
  ice.session = "s1";
  ice.candidate = "candidate:1 1 udp 1686052607 203.0.113.7 50000 typ srflx raddr 10.0.0.2 rport 50000";
  ice.sdpMLineIndex = 0;
  fb.play(ice);
  home.play(ice);  // ignored
  EXPECT_EQ(inside(*host).viewer().iceRemote, (std::set<std::string>{"srflx"}));
  EXPECT_EQ(inside(*host).viewer().addrRemote.list.size(), 1u);
  ASSERT_EQ(peersMade.size(), 4u);
  {
    std::lock_guard lock(peersMade[3]->mutex);
    ASSERT_EQ(peersMade[3]->candidates.size(), 1u);
    EXPECT_EQ(peersMade[3]->candidates[0].candidate, *ice.candidate);
  }

  SignalMessage left("peer-left");
  left.session = "s1";
  home.play(left);
  EXPECT_TRUE(inside(*host).viewer().active) << "another channel";
  fb.play(left);
  EXPECT_FALSE(inside(*host).viewer().active);
  EXPECT_TRUE(peersMade[3]->closed);
}

TEST_F(HostSignalling, MessagesToTheViewerCarryItsSessionAndGoThroughItsChannel) {
  auto host = mac(false, true);
  playSessionStarts(*host);
  auto& fb = *firebases[0];
  host->start();
  inside(*host).send(SignalMessage("notice"));
  EXPECT_TRUE(fb.sent.empty()) << "no active channel: dropped";
  fb.comeUp();
  fb.join("s7");
  fb.clearSent();
  SignalMessage notice("notice");
  notice.session = "other";
  inside(*host).send(notice);
  ASSERT_EQ(fb.sent.size(), 1u);
  EXPECT_EQ(fb.sent[0].session, "s7");
  EXPECT_TRUE(relays[0]->sent.empty());
}

TEST_F(HostSignalling, LosingTheActiveChannelEndsTheSession) {
  auto host = mac(false, true);
  playSessionStarts(*host);
  auto& home = *relays[0];
  auto& fb = *firebases[0];
  host->start();
  home.comeUp();
  fb.comeUp();
  fb.join("s1");
  EXPECT_EQ(host->status(), HostStatus::authenticating());

  fb.play(State::offline);
  EXPECT_TRUE(logged("session ended: relay connection lost"));
  EXPECT_FALSE(inside(*host).viewer().active);
  EXPECT_EQ(host->status(), HostStatus::waiting()) << "the home channel is still ready";
  EXPECT_TRUE(fb.sentOf("drop-viewer").empty()) << "the channel is gone: nothing to drop through";

  home.play(State::offline);
  EXPECT_EQ(host->status(), HostStatus::connecting());
}

TEST_F(HostSignalling, RemovingTheFirebaseChannelUnderAViewerDropsItAndEndsTheSession) {
  auto host = mac(false, true);
  playSessionStarts(*host);
  auto& fb = *firebases[0];
  host->start();
  fb.comeUp();
  fb.join("s1");
  fb.clearSent();
  const int changes = remoteChanges;

  host->setFirebase(std::nullopt);
  ASSERT_EQ(fb.sentTypes(), (std::vector<std::string>{"drop-viewer"}));
  EXPECT_EQ(fb.sent[0].session, "s1");
  EXPECT_TRUE(logged("session ended: relay changed"));
  EXPECT_EQ(fb.stops, 1);
  EXPECT_EQ(remoteChanges, changes + 1);
  EXPECT_EQ(inside(*host).channels().all().size(), 1u);
  EXPECT_EQ(host->firebaseSummary(), std::nullopt);
  EXPECT_FALSE(inside(*host).viewer().active);
}

TEST_F(HostSignalling, ACaptureThatStopsUnderAViewerFailsItsSession) {
  auto host = support();
  playSessionStarts(*host);
  auto& fb = *firebases[0];
  host->start();
  fb.comeUp();

  // Without a viewer nothing happens.
  ASSERT_TRUE(startCapture(*host, 1));
  capture.streams->last()->emitStop("the display went away");
  dispatcher.runUntilIdle();
  EXPECT_FALSE(logged("capture stopped"));

  fb.join("s1");
  playSignIn(*host);
  fb.clearSent();
  ASSERT_TRUE(startCapture(*host, 1));
  capture.streams->last()->emitStop("the display went away");
  dispatcher.runUntilIdle();
  ASSERT_EQ(fb.sentTypes(), (std::vector<std::string>{"notice", "drop-viewer"}));
  EXPECT_EQ(fb.sent[0].code, "capture-failed");
  EXPECT_EQ(fb.sent[0].session, "s1");
  EXPECT_EQ(fb.sent[1].session, "s1");
  EXPECT_TRUE(logged("capture stopped: the display went away"));
  EXPECT_TRUE(logged("session ended: capture stopped"));
  EXPECT_EQ(host->status(), HostStatus::waiting());
}

// A stop reported while one session ran but handled on the main queue only
// after it ended leaves the next session alone.
TEST_F(HostSignalling, ACaptureStopOfAnEndedSessionLeavesTheNextOneAlone) {
  auto host = support();
  playSessionStarts(*host);
  auto& fb = *firebases[0];
  host->start();
  fb.comeUp();
  fb.join("s1");
  ASSERT_TRUE(startCapture(*host, 1));
  capture.streams->last()->emitStop("gone");  // queued for the main queue
  SignalMessage left("peer-left");
  left.session = "s1";
  fb.play(left);
  fb.join("s2");
  fb.clearSent();
  dispatcher.runUntilIdle();
  EXPECT_TRUE(fb.sent.empty());
  EXPECT_EQ(inside(*host).viewer().primarySession, "s2");
  EXPECT_EQ(host->status(), HostStatus::authenticating());
}

TEST_F(HostSignalling, TheCaptureModeGoesToThePrimaryPeer) {
  capture.info->modern = false;  // the fallback takes over when no picture comes: a new mode
  auto host = support();
  playSessionStarts(*host);
  auto& fb = *firebases[0];
  host->start();
  fb.comeUp();
  fb.join("s1");
  auto control = peersMade[0]->channel("control");
  ASSERT_TRUE(control);
  control->setState(DataChannelState::open);
  dispatcher.runUntilIdle();
  ASSERT_TRUE(startCapture(*host, 1));
  dispatcher.runUntilIdle();
  dispatcher.advance(ScreenCapturer::watchdogDelay);  // no picture: the fallback fills in
  dispatcher.runUntilIdle();
  bool told = false;
  for (const auto& sent : control->sent()) {
    auto value = json::parse(sent.bytes);
    if (value && value->value("t", "") == "capture") told = true;
  }
  EXPECT_TRUE(told);
}

TEST_F(HostSignalling, PointerMovesCountWithNobodyToTellAndReachSignedInViewersRounded) {
  capture.displays->setDisplays({{1, std::string("Wide"), {0, 0, 1000000, 1000}, DisplayMode{1000000, 1000}, true}});
  auto host = support();
  playSessionStarts(*host);
  auto& fb = *firebases[0];
  host->start();
  fb.comeUp();

  pointer->point = Point{10, 10};
  inside(*host).pointerTracker().start();
  pointer->point = Point{20, 10};
  dispatcher.advance(100ms);
  EXPECT_EQ(inside(*host).pointerFeed().sequence(), 2);

  fb.join("s1");
  playSignIn(*host);
  auto pointerChannel = peersMade[0]->channel("pointer");
  ASSERT_TRUE(pointerChannel);
  pointerChannel->setState(DataChannelState::open);
  pointer->point = Point{123456, 500};
  dispatcher.advance(100ms);
  auto sent = pointerChannel->sent();
  ASSERT_EQ(sent.size(), 1u);
  auto pos = json::parse(sent[0].bytes);
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->value("t", ""), "pointer-pos");
  EXPECT_EQ(pos->value("d", 0), 1);
  EXPECT_EQ(pos->value("n", 0), 3) << "the moves nobody was told of count too";
  EXPECT_NE(sent[0].bytes.find("\"x\":0.12346,"), std::string::npos) << sent[0].bytes;
  inside(*host).pointerTracker().stop();
}

TEST_F(HostSignalling, ProgressWithoutAViewerIsZeroAtOnce) {
  auto host = support();
  int calls = 0;
  host->sendProgress([&](int64_t frames, std::optional<PeerSession::VideoSendStats> stats) {
    ++calls;
    EXPECT_EQ(frames, 0);
    EXPECT_FALSE(stats);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(host->captureFrames(), 0);
  EXPECT_NE(host->captureDetail().find("; capture callbacks: 0; last frame status: "), std::string::npos);
}

}  // namespace
