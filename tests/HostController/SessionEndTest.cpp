// The end of the primary viewer's session from every status, the order of
// its steps across the host's parts, the end of a watcher, and
// disconnecting every viewer.
#include "HostController/HostFixture.h"
#include "HostController/ViewerSessionFixture.h"
#include "TestSupport/FakePowerAssertions.h"
#include "TestSupport/HostInside.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

// Display power management that notes, when the end of a session gives it
// back, what that end had done by then.
class NotingPower final : public PowerAssertions {
 public:
  std::optional<Id> create(Kind, const std::string&) override { return std::nullopt; }
  void release(Id) override {}
  void declareUserActivity(const std::string&) override {}
  bool sleepDisplays() override { return true; }
  void restoreDisplayPower() override {
    if (onRestore) onRestore();
  }
  std::function<void()> onRestore;
};

class SessionEnd : public HostFixture {
 protected:
  // A support host whose display power management is `power`.
  std::shared_ptr<HostController> supportWithPower(std::shared_ptr<PowerAssertions> power) {
    auto p = platform();
    p.power = std::move(power);
    auto h = HostController::makeSupport(std::move(p), "555000111", firebaseConfig(), pairing, "123456");
    observe(*h);
    return h;
  }

  // Where `line` is among the log lines so far; -1: not there.
  int logIndex(const std::string& line) const {
    const auto entries = log.entries();
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].line == line) return static_cast<int>(i);
    return -1;
  }

  // Puts a value in every per-session field.
  static void fillSession(HostController& h, TaskHandle lockTimer) {
    auto& v = inside(h).viewer();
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
    v.addrRemote.list = {"203.0.113.7"};
  }

  void holdKey(HostController& h) {
    ControlMessage press;
    press.t = "key";
    press.code = "KeyA";
    press.down = true;
    inside(h).injector().handle(press);
    dispatcher.runUntilIdle();
    ASSERT_EQ(poster->take().size(), 1u);
  }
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
    auto power = std::make_shared<NotingPower>();
    auto host = supportWithPower(power);
    playSessionStarts(*host);
    auto& fb = *firebases[0];
    host->start();
    if (c.channelReady) fb.comeUp();
    if (c.withViewer) fb.join("s1");
    if (c.signedIn) playSignIn(*host);
    if (c.forced) inside(*host).setStatus(*c.forced);
    const HostStatus before = host->status();
    auto peer = inside(*host).viewer().peer;

    holdKey(*host);
    int lockTicks = 0;
    fillSession(*host, inside(*host).main().every(2s, [&] { ++lockTicks; }));
    std::shared_ptr<ViewerSession> ended = inside(*host).viewerHandle();
    const std::weak_ptr<ViewerSession> gone = ended;
    bool staleRan = false;
    inside(*host).schedule(1s, ended, [&] { staleRan = true; });
    auto deadline = inside(*host).schedule(8s, ended, [] {});
    inside(*host).viewer().answerDeadline = deadline;
    auto record = peer ? peersMade.back() : nullptr;
    // What the end had done when it gave display power back: the address
    // line and its own line written, the gate closed, the features and
    // overlays ended, the peer not yet closed nor asked for its figures.
    std::vector<std::string> byRestore;
    power->onRestore = [&] {
      if (logIndex("link: public address of the other end 203.0.113.7") >= 0) byRestore.push_back("addresses");
      if (logIndex("session ended: test over") >= 0) byRestore.push_back("ended line");
      if (!ended->gate.value()) byRestore.push_back("gate closed");
      if (record && (record->closed || record->statsRequests > 0)) byRestore.push_back("peer touched");
    };
    // The link watch: its address line comes first, its timers stop.
    int linkTicks = 0;
    inside(*host).viewer().linkStatsTimer = inside(*host).main().every(3s, [&] { ++linkTicks; });
    inside(*host).viewer().linkGatherTimeout = inside(*host).main().postAfter(4s, [&] { ++linkTicks; });
    inside(*host).viewer().addrLocal.add("candidate:2 1 udp 1686052607 203.0.113.7 50001 typ srflx raddr 10.0.0.2 rport 50000");
    const size_t linesBefore = log.entries().size();

    inside(*host).endSession("test over");
    power->onRestore = nullptr;

    EXPECT_TRUE(ended->ended());
    EXPECT_NE(inside(*host).viewerHandle(), ended) << "a blank session takes its place";
    EXPECT_FALSE(inside(*host).viewer().ended());
    EXPECT_FALSE(inside(*host).viewer().active);
    EXPECT_FALSE(inside(*host).viewer().peer);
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
      // The address lines (this computer's, then the other end's) come
      // first, then the end's own line.
      ASSERT_GE(entries.size(), linesBefore + 3);
      EXPECT_EQ(entries[linesBefore].line, "link: public address of this computer 203.0.113.7");
      EXPECT_EQ(entries[linesBefore + 1].line, "link: public address of the other end 203.0.113.7");
      EXPECT_EQ(entries[linesBefore + 2].line, "session ended: test over");
    }
    EXPECT_FALSE(v.linkStatsTimer.isValid());
    EXPECT_FALSE(v.linkGatherTimeout.isValid());

    // The held key is let go.
    dispatcher.runUntilIdle();
    auto released = poster->take();
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].type, InputEventType::keyUp);
    EXPECT_EQ(released[0].code, "KeyA");

    // The steps in their order: the address line before the end's own
    // line, both before display power is given back, and that before the
    // peer is closed; an active session's peer is asked for its final
    // figures first, any other is closed plainly.
    const int addresses = logIndex("link: public address of the other end 203.0.113.7");
    EXPECT_GE(addresses, 0);
    EXPECT_LT(addresses, logIndex("session ended: test over"));
    EXPECT_EQ(byRestore, (std::vector<std::string>{"addresses", "ended line", "gate closed"}));
    if (peer) {
      EXPECT_TRUE(record->closed);
      EXPECT_FALSE(inside(*host).sinks().contains(peer));
      EXPECT_TRUE(v.controllerToken.value().isNone());
      const bool wasActive = before.is(HostStatus::Kind::active);
      EXPECT_EQ(record->statsRequests > 0, wasActive) << "the usage of an active session is kept";
    }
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
  auto& fb = *firebases[0];
  host->start();
  fb.comeUp();
  fb.join("s1");
  playSignIn(*host);
  std::vector<std::optional<PairingWindow>> told;
  host->setOnPairingChanged([&](const std::optional<PairingWindow>& w) { told.push_back(w); });
  host->beginPairing("ABCD2345", inside(*host).tempKeeper().now());
  statuses.clear();

  host->stop();
  EXPECT_EQ(statusNames(), (std::vector<std::string>{"waiting", "stopped"}));
  EXPECT_TRUE(log.contains("session ended: host stopped"));
  EXPECT_FALSE(host->pairingWindow()) << "the pairing window closed";
  EXPECT_EQ(told.size(), 2u);
  EXPECT_EQ(fb.stops, 1);
  EXPECT_FALSE(host->started());
  EXPECT_FALSE(inside(*host).tempKeeper().ticking());
  fb.clearSent();
  dispatcher.advance(600s);
  EXPECT_TRUE(fb.sent.empty()) << "no tick after stop()";

  // A later start starts the same channels again.
  host->start();
  EXPECT_EQ(fb.starts, 2);
  EXPECT_EQ(inside(*host).channels().all().size(), 1u);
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

class Covers final : public ScreenCover {
 public:
  void setEvents(Events) override {}
  bool start(std::optional<uint32_t>) override { return on = true; }
  void stop() override { on = false; }
  std::vector<uint32_t> windowIDs() override { return {}; }
  bool on = false;
};

class Whiteboard final : public StrokeOverlay {
 public:
  void show(uint32_t display, std::vector<OverlayStroke>) override { shown = display; }
  void hide() override { shown.reset(); }
  std::optional<uint32_t> shown;
};

// A viewer signed in through the host's real steps, with covers, a
// whiteboard overlay and display power management over fakes.
class SessionEndRoad : public ViewerSessionFixture {
 protected:
  void SetUp() override {
    auto p = platform();
    p.screenCover = covers;
    p.strokeOverlay = whiteboard;
    p.power = power;
    host = HostController::make(std::move(p), macId, "wss://home.example/ws", std::nullopt, firebaseConfig(), pairing,
                                nullptr);
    observe(*host);
    bringUp(*host, relays.back());
    bringUp(*host, firebases.back());
    join(fb(), "s1", std::string("google.com"));
    auto offer = lastOffer(fb());
    ASSERT_TRUE(offer);
    play(fb(), answer(*offer, "owner", std::nullopt, macId));
    openControl();
    ASSERT_TRUE(inside(*host).viewer().gate.value());
  }

  // A command from the viewer on its control channel.
  void command(const std::string& json) {
    webrtc.record->channel("control")->receive(json, false);
    dispatcher.runUntilIdle();
  }

  std::shared_ptr<Covers> covers = std::make_shared<Covers>();
  std::shared_ptr<Whiteboard> whiteboard = std::make_shared<Whiteboard>();
  std::shared_ptr<FakePowerAssertions> power = std::make_shared<FakePowerAssertions>();
};

TEST_F(SessionEndRoad, TheEndTakesDownWhatTheViewerPutUpAndGivesDisplayPowerBack) {
  command(R"({"t":"blackscreen","down":true})");
  command(R"({"t":"draw","sid":1,"pts":[0.1,0.1,0.2,0.2],"color":"#ff0000","keep":true})");
  command(R"({"t":"power","text":"display-off"})");
  ASSERT_TRUE(covers->on);
  ASSERT_TRUE(whiteboard->shown);
  ASSERT_EQ(power->sleepRequests.load(), 1);
  const int restores = power->restores.load();

  host->disconnectViewer();
  EXPECT_FALSE(covers->on);
  EXPECT_FALSE(whiteboard->shown);
  EXPECT_EQ(power->restores.load(), restores + 1);
}

class WatcherEnd : public SessionEnd {
 protected:
  std::shared_ptr<Watcher> admit(HostController& h, const std::string& session, bool signedIn) {
    auto w = std::make_shared<Watcher>(session, inside(h).watchers().size() + 1, std::nullopt, std::nullopt,
                                       "Viewer " + session, SessionSource(), dispatcher.now());
    w->gate = signedIn;
    w->peer = PeerSession::create(dispatcher, webrtc, {}, dispatcher.main(), {});
    peersMade.push_back(webrtc.record);
    inside(h).sinks().add(w->peer);
    inside(h).watchers()[session] = w;
    return w;
  }
};

TEST_F(WatcherEnd, ControlHeldByALeavingWatcherGoesToNobodyWithoutASignedInPrimaryViewer) {
  auto host = mac(false, true);
  auto& fb = *firebases[0];
  host->start();
  fb.comeUp();
  auto w = admit(*host, "w1", false);
  inside(*host).viewer().controllerToken.setValue(ControlHolder::watcher("w1"));
  SignalMessage left("peer-left");
  left.session = "w1";
  fb.clearSent();
  fb.play(left);
  EXPECT_TRUE(fb.sent.empty()) << "a watcher that left is not dropped";
  EXPECT_TRUE(inside(*host).viewer().controllerToken.value().isNone());
  EXPECT_TRUE(log.contains("watcher left: viewer left"));
}

TEST_F(WatcherEnd, DisconnectingWithOnlyWatchersDropsEachAndLeavesThePrimaryStateAlone) {
  auto host = mac(false, true);
  auto& fb = *firebases[0];
  host->start();
  fb.comeUp();
  admit(*host, "w1", true);
  admit(*host, "w2", false);
  const auto primary = inside(*host).viewerHandle();
  fb.clearSent();
  host->disconnectViewer();
  EXPECT_EQ(fb.sentTypes(), (std::vector<std::string>{"drop-viewer", "drop-viewer"}));
  EXPECT_TRUE(inside(*host).watchers().empty());
  EXPECT_EQ(inside(*host).viewerHandle(), primary) << "the primary viewer's session object stays";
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
  EXPECT_TRUE(inside(*host).watchers().empty());
  EXPECT_TRUE(fb.sent.empty());
  EXPECT_TRUE(log.contains("watcher left: relay connection lost"));
}

}  // namespace
