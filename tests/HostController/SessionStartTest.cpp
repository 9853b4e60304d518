// A primary viewer's start: refusals and failures, the display and extra
// tracks, the relay list, the offer, the two deadlines, and starts that were
// overtaken by the viewer leaving or another one joining. The step runs over
// fakes of its road; the first tests take a join through a whole host.
#include "HostController/ViewerProofs.h"
#include "HostController/ViewerSessionFixture.h"
#include "TessalyCore/HostController/SessionStart.h"
#include "TessalyCore/HostController/ViewerSession.h"
#include "TestSupport/HostInside.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class SessionStarts : public ViewerSessionFixture {};

TEST_F(SessionStarts, AJoinGetsAnOfferThroughItsChannelAndTheHostKeepsThePrewarm) {
  supportHost();
  fb().clearSent();
  join(fb(), "s1");

  EXPECT_EQ(said(fb()), (std::vector<std::string>{"offer"}));
  auto offer = *lastOffer(fb());
  EXPECT_EQ(offer.session, "s1");
  EXPECT_EQ(offer.sdp, offerSdp());
  EXPECT_EQ(inside(*host).viewer().hostNonce, offer.nonce);
  ASSERT_TRUE(inside(*host).viewer().tempKey);
  EXPECT_TRUE(inside(*host).viewer().tempKey->isFor(password, supportCode, *offer.nonce));
  EXPECT_EQ(inside(*host).viewer().active, inside(*host).channels().all().back());
  EXPECT_EQ(host->status(), HostStatus::authenticating());
  EXPECT_TRUE(log.contains("session ended: new viewer"));

  ASSERT_TRUE(inside(*host).capturePrewarm());
  EXPECT_EQ(inside(*host).capturePrewarm()->viewerSession.lock(), inside(*host).viewerHandle());
  ASSERT_TRUE(inside(*host).capturePrewarm()->task->done());
  EXPECT_TRUE(inside(*host).capturePrewarm()->task->result()) << inside(*host).capturePrewarm()->task->result().error().text();
  EXPECT_EQ(inside(*host).capturer().currentDisplay(), std::optional<uint32_t>(1));
  EXPECT_EQ(inside(*host).displayID(), 1u);
  EXPECT_EQ(inside(*host).displays().size(), 3u);

  // The session's end lets its key go; the next join has its own nonce.
  play(fb(), [] {
    SignalMessage left("peer-left");
    left.session = "s1";
    return left;
  }());
  EXPECT_FALSE(inside(*host).viewer().tempKey);
  join(fb(), "s2");
  EXPECT_NE(lastOffer(fb())->nonce, offer.nonce);
}

TEST_F(SessionStarts, TheRelayListComesFromTheChannelOrElseItsHostReadyServers) {
  const std::vector<IceServerConfig> ready{IceServerConfig({"stun:ready.example:3478"}, std::nullopt, std::nullopt)};
  const std::vector<IceServerConfig> fetched{IceServerConfig({"turn:relay.example:3478"}, "u", "c")};
  host = support(password);
  host->start();
  fb().relayAnswer = std::optional<RelayServers::Result>();
  fb().comeUp(ready);
  dispatcher.runUntilIdle();

  struct Case {
    const char* name;
    std::optional<RelayServers::Result> answer;
    std::vector<IceServerConfig> used;
    const char* note;  // logged when it changed
  } cases[] = {
      {"no relay service", std::nullopt, ready, nullptr},
      {"an empty answer", RelayServers::Result{{}, false, "no-relay"}, ready, "relay: not available (no-relay)"},
      {"the same empty answer", RelayServers::Result{{}, false, "no-relay"}, ready, nullptr},
      {"a relay", RelayServers::Result{fetched, true, "ok"}, fetched, "relay: available"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fb().relayAnswer = c.answer;
    const size_t lines = log.entries().size();
    join(fb(), "s" + std::to_string(++n));
    ASSERT_NE(webrtc.connection, nullptr) << c.name;
    EXPECT_EQ(webrtc.connection->config.iceServers, c.used) << c.name;
    EXPECT_EQ(fb().relayRequests.back().fallback, ready) << c.name;
    std::vector<std::string> notes;
    auto entries = log.entries();
    for (size_t i = lines; i < entries.size(); ++i)
      if (entries[i].line.rfind("relay: ", 0) == 0) notes.push_back(entries[i].line);
    EXPECT_EQ(notes, c.note ? std::vector<std::string>{c.note} : std::vector<std::string>{}) << c.name;
    host->disconnectViewer();
  }
}

TEST_F(SessionStarts, AStartOvertakenWhileItsRelayListIsPendingDoesNothing) {
  supportHost();
  fb().relayAnswer.reset();  // relay requests wait for the test
  fb().clearSent();
  statuses.clear();

  join(fb(), "s1");
  ASSERT_EQ(fb().relayWaiting(), 1u);
  play(fb(), [] {
    SignalMessage left("peer-left");
    left.session = "s1";
    return left;
  }());
  ASSERT_TRUE(fb().answerRelay(RelayServers::Result{}));
  dispatcher.runUntilIdle();
  EXPECT_EQ(webrtc.made, 0);
  EXPECT_EQ(said(fb()), std::vector<std::string>{});
  EXPECT_EQ(statusNames(), std::vector<std::string>{});

  // Another viewer takes the slot while a start is pending: the older start
  // stays silent, the newer one goes on.
  join(fb(), "s2");
  join(fb(), "s3");
  EXPECT_EQ(said(fb()), (std::vector<std::string>{"error:busy", "drop-viewer"})) << "s3 is busy while s2 starts";
  fb().clearSent();
  play(fb(), [] {
    SignalMessage left("peer-left");
    left.session = "s2";
    return left;
  }());
  join(fb(), "s4");
  ASSERT_EQ(fb().relayWaiting(), 2u);
  ASSERT_TRUE(fb().answerRelay(RelayServers::Result{}));  // s2's
  dispatcher.runUntilIdle();
  EXPECT_EQ(webrtc.made, 0);
  ASSERT_TRUE(fb().answerRelay(RelayServers::Result{}));  // s4's
  dispatcher.runUntilIdle();
  EXPECT_EQ(webrtc.made, 1);
  EXPECT_EQ(said(fb()), std::vector<std::string>{"offer"});
  EXPECT_EQ(lastOffer(fb())->session, "s4");
  EXPECT_EQ(statusNames(), std::vector<std::string>{"authenticating"});
}

TEST_F(SessionStarts, TheAnswerIsDueEightSecondsAfterTheOfferAndSignInFortySeconds) {
  supportHost();
  // No answer: "auth-failed" at 8 s, not before.
  join(fb(), "s1");
  fb().clearSent();
  dispatcher.advance(7900ms);
  EXPECT_EQ(said(fb()), std::vector<std::string>{});
  dispatcher.advance(100ms);
  EXPECT_EQ(said(fb()), (std::vector<std::string>{"notice:auth-failed", "drop-viewer"}));
  EXPECT_EQ(lastEndReason(), "no answer in time");

  // An answer at 7.9 s is taken; sign-in (here: the owner of a host that
  // requires a password, who never sends it) is due at 40 s.
  host->stop();
  pairing->setPassword("an-access-password");
  pairing->setRequirePassword(true);
  macHost();
  join(fb(), "s2", std::string("google.com"));
  auto offer = *lastOffer(fb());
  fb().clearSent();
  dispatcher.advance(7900ms);
  play(fb(), answer(offer, "owner", std::nullopt, macId));
  ASSERT_TRUE(inside(*host).viewer().accepted);
  openControl();
  dispatcher.advance(32000ms);
  EXPECT_EQ(said(fb()), std::vector<std::string>{});
  dispatcher.advance(100ms);
  EXPECT_EQ(said(fb()), (std::vector<std::string>{"notice:auth-failed", "drop-viewer"}));
  EXPECT_EQ(lastEndReason(), "sign-in not completed in time");
}

TEST_F(SessionStarts, TheRelaySeedIsTheFirebaseChannelsOwn) {
  auto h = mac(false, false);
  EXPECT_EQ(h->relaySeedJSON(), std::nullopt);
  auto s = support(password);
  EXPECT_EQ(s->relaySeedJSON(), std::nullopt);
  firebases.back()->seedJSON = R"([{"urls":["turn:t.example"]}])";
  EXPECT_EQ(s->relaySeedJSON(), firebases.back()->seedJSON);
}

// ---- the step over its own fakes ----

constexpr const char* stepDevice = "555000111";
constexpr const char* stepPassword = "123456";

// The host as a start sees it: one current session at a time (an ended one
// gives way to a blank one with the facts of the join), the displays, the
// pairing window, and a record of what was sent, ended and set.
class FakeStartRoad final : public SessionStart::Road {
 public:
  explicit FakeStartRoad(Executor& main) : session(ViewerSession::make(main)) {}

  ViewerSession& current() override { return *session; }
  void send(SignalMessage message) override { sent.push_back(message); }
  void endSession(const std::string& reason) override {
    ended.push_back(reason);
    session->active = nullptr;
    session->markEnded();
    session = ViewerSession::next(*session);
  }
  void setStatus(const HostStatus& status) override { statuses.push_back(toString(status)); }
  std::vector<IceServerConfig> noteRelay(const RelayServers::Result& result,
                                         const std::vector<IceServerConfig>& base) override {
    notes.push_back(result);
    return result.servers.empty() ? base : result.servers;
  }
  PeerSession::Handlers peerHandlers(const std::weak_ptr<ViewerSession>& viewerSession) override {
    handlersFor.push_back(viewerSession);
    return {};
  }
  void logLinkGathering() override { ++gatheringLines; }
  std::vector<DisplayInfo>& displays() override { return listed; }
  uint32_t displayID() const override { return display; }
  void setDisplayID(uint32_t id) override { display = id; }
  const std::optional<PairingWindow>& pairingWindow() const override { return window; }
  bool watcherSignedIn() const override { return watcherIn; }
  void keepPrewarm(CapturePrewarm prewarm) override { prewarms.push_back(std::move(prewarm)); }

  // "notice:<code>" for a notice, the type for everything else.
  std::vector<std::string> said() const {
    std::vector<std::string> out;
    for (const auto& m : sent) out.push_back(m.t == "notice" ? "notice:" + m.code.value_or("") : m.t);
    return out;
  }
  std::optional<SignalMessage> lastOffer() const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (it->t == "offer") return *it;
    return std::nullopt;
  }

  std::shared_ptr<ViewerSession> session;
  std::vector<SignalMessage> sent;
  std::vector<std::string> ended;
  std::vector<std::string> statuses;
  std::vector<RelayServers::Result> notes;
  std::vector<std::weak_ptr<ViewerSession>> handlersFor;
  int gatheringLines = 0;
  std::vector<DisplayInfo> listed;
  uint32_t display = 1;
  std::optional<PairingWindow> window;
  bool watcherIn = false;
  std::vector<CapturePrewarm> prewarms;
};

class SessionStartSteps : public ::testing::Test {
 protected:
  SessionStartSteps() {
    useDisplays(2);
    webrtc.script.offerSdp = viewer::offerSdp();
    platform.dispatcher = &dispatcher;
    platform.capture = capture.platform;
    platform.peerConnections = &webrtc;
    platform.screenCaptureAllowed = [] { return true; };
    platform.inputTrusted = [] { return true; };
    temp->storeAccess(TempAccess(true));
    temp->fix(stepPassword);
    transport->relayAnswer = std::optional<RelayServers::Result>();
  }

  void make() {
    capturer = ScreenCapturer::make(dispatcher, capture.platform);
    start = std::make_shared<SessionStart>(platform, pairing, *temp, stepDevice, *capturer, held,
                                           std::weak_ptr<SessionStart::Road>(road));
  }

  void useDisplays(int count) {
    std::vector<FakeDisplay> displays;
    for (int i = 0; i < count; ++i)
      displays.push_back({static_cast<uint32_t>(i + 1), "Screen " + std::to_string(i + 1),
                          {1000.0 * i, 0, 1000, 800}, DisplayMode{2000, 1600}, i == 0});
    capture.displays->setDisplays(displays);
  }

  // A viewer joins through the channel, stored as the controller stores it,
  // and its start runs as far as it can.
  void join(const std::string& session) {
    auto& v = road->current();
    v.active = channel;
    v.viewerProvider = "anonymous";
    v.viewerSource = SessionSource(std::nullopt, std::nullopt);
    start->start(session);
    dispatcher.runUntilIdle();
  }

  VirtualDispatcher dispatcher;
  FakeCapturePlatform capture;
  FakePeerConnectionFactory webrtc;
  LogCapture log;
  HostPlatform platform;
  std::shared_ptr<PairingStore> pairing = std::make_shared<PairingStore>(std::make_shared<MemorySecretStore>(), 1000);
  std::shared_ptr<TempPasswordKeeper> temp =
      TempPasswordKeeper::make(dispatcher.main(), dispatcher.wallClock(), TempPasswordKeeper::Hooks{});
  std::shared_ptr<HeldFrame> held = std::make_shared<HeldFrame>();
  std::shared_ptr<FakeSignalTransport> transport = std::make_shared<FakeSignalTransport>();
  std::shared_ptr<Channel> channel = std::make_shared<Channel>(Channel::Kind::firebase, transport);
  std::shared_ptr<FakeStartRoad> road = std::make_shared<FakeStartRoad>(dispatcher.main());
  std::shared_ptr<ScreenCapturer> capturer;
  std::shared_ptr<SessionStart> start;
};

TEST_F(SessionStartSteps, AStartEndsThePreviousSessionAndOffersWithANewNonceAndThePrewarmRunning) {
  make();
  join("s1");

  EXPECT_EQ(road->ended, std::vector<std::string>{"new viewer"});
  EXPECT_EQ(road->said(), std::vector<std::string>{"offer"});
  auto offer = *road->lastOffer();
  EXPECT_EQ(offer.sdp, viewer::offerSdp());
  ASSERT_TRUE(offer.nonce);
  EXPECT_EQ(offer.nonce->size(), 22u);
  EXPECT_EQ(offer.pairing, std::optional<bool>(false)) << "a closed window is said, not left out";
  auto& v = road->current();
  EXPECT_EQ(v.primarySession, "s1");
  EXPECT_EQ(v.active, channel) << "the joining channel moves to the new session";
  EXPECT_EQ(v.hostNonce, offer.nonce);
  EXPECT_EQ(v.offerSDP, viewer::offerSdp());
  ASSERT_TRUE(v.tempKey);
  EXPECT_TRUE(v.tempKey->isFor(stepPassword, stepDevice, *offer.nonce));
  EXPECT_EQ(road->statuses, std::vector<std::string>{"authenticating"});
  EXPECT_TRUE(log.contains("viewer joined with the ID and password"));
  EXPECT_EQ(v.linkMarks.count("relay"), 1u);
  EXPECT_EQ(v.linkMarks.count("offer"), 1u);
  ASSERT_EQ(road->handlersFor.size(), 1u);
  EXPECT_EQ(road->handlersFor[0].lock(), road->session) << "the peer's handlers are the session's";
  EXPECT_TRUE(v.answerDeadline.isValid());
  EXPECT_TRUE(v.signInDeadline.isValid());

  ASSERT_EQ(road->prewarms.size(), 1u);
  EXPECT_EQ(road->prewarms[0].viewerSession.lock(), road->session);
  ASSERT_TRUE(road->prewarms[0].task->done());
  EXPECT_TRUE(road->prewarms[0].task->result()) << road->prewarms[0].task->result().error().text();
  EXPECT_EQ(capturer->currentDisplay(), std::optional<uint32_t>(1));

  // Each start has its own nonce, and ends the session before it.
  road->endSession("viewer left");
  join("s2");
  EXPECT_NE(road->lastOffer()->nonce, offer.nonce);
  EXPECT_EQ(road->ended, (std::vector<std::string>{"new viewer", "viewer left", "new viewer"}));
}

TEST_F(SessionStartSteps, NoPrewarmWhileAWatcherIsSignedIn) {
  // Capture runs for the watcher already.
  make();
  road->watcherIn = true;
  join("s1");
  ASSERT_TRUE(road->lastOffer());
  EXPECT_EQ(road->prewarms.size(), 0u);
  EXPECT_EQ(capturer->currentDisplay(), std::nullopt);
}

TEST_F(SessionStartSteps, AHostThatKeepsGuestsOutOrIsLockedDerivesNoTemporaryKey) {
  // No answer could use it.
  make();
  temp->storeAccess(TempAccess(false));
  join("s1");
  ASSERT_EQ(road->lastOffer()->t, "offer");
  EXPECT_FALSE(road->current().tempKey);

  temp = TempPasswordKeeper::make(dispatcher.main(), dispatcher.wallClock(), TempPasswordKeeper::Hooks{});
  temp->storeAccess(TempAccess(true));
  for (int i = 0; i < TempPassword::maxFailures; ++i) temp->recordFailure();
  make();
  join("s2");
  ASSERT_EQ(road->current().primarySession, "s2");
  EXPECT_FALSE(road->current().tempKey);
}

TEST_F(SessionStartSteps, TheOfferSaysWhetherThePairingWindowIsOpen) {
  make();
  struct Case {
    const char* name;
    std::function<std::optional<PairingWindow>(Date now)> window;
    bool open;
  } cases[] = {
      {"none", [](Date) { return std::nullopt; }, false},
      {"open", [](Date now) { return PairingWindow("ABCD2345", now); }, true},
      {"two failures", [](Date now) { auto w = PairingWindow("ABCD2345", now); w.failures = 2; return w; }, true},
      {"three failures", [](Date now) { auto w = PairingWindow("ABCD2345", now); w.failures = 3; return w; }, false},
      {"expired", [](Date now) { return PairingWindow("ABCD2345", now - 121); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    road->window = c.window(temp->now());
    join("s" + std::to_string(++n));
    auto offer = road->lastOffer();
    ASSERT_TRUE(offer) << c.name;
    EXPECT_EQ(offer->pairing, std::optional<bool>(c.open)) << c.name;
    road->endSession("next case");
  }
}

TEST_F(SessionStartSteps, RefusalsAndFailuresTellTheViewerEndTheSessionAndSetTheStatus) {
  struct Case {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> said;
    std::vector<std::string> ended;
    std::vector<std::string> statuses;
  } cases[] = {
      {"a password required but none set",
       [this] {
         pairing->setPassword("a-long-password");
         pairing->setRequirePassword(true);
         pairing->secrets()->remove("password");
       },
       {"notice:setup-required", "drop-viewer"},
       {"new viewer", "a password is required but none is set"},
       {"problem: Set a password, or turn off \"Require password\""}},
      {"no screen capture", [this] { platform.screenCaptureAllowed = [] { return false; }; },
       {"notice:screen-permission", "drop-viewer"},
       {"new viewer", "no Screen Recording permission"},
       {"problem: Screen capture permission is needed"}},
      {"the display list cannot be read", [this] { capture.displays->setContentError("the display server went away"); },
       {"notice:capture-failed", "drop-viewer"},
       {"new viewer", "session start failed"},
       {"problem: Could not start the session: the display server went away"}},
      {"no peer connection", [this] { webrtc.refuse = true; },
       {"notice:capture-failed", "drop-viewer"},
       {"new viewer", "session start failed"},
       {"problem: Could not start the session: the display was not found"}},
      {"no WebRTC at all", [this] { platform.peerConnections = nullptr; },
       {"notice:capture-failed", "drop-viewer"},
       {"new viewer", "session start failed"},
       {"problem: Could not start the session: the display was not found"}},
      {"no offer",
       [this] {
         webrtc.script.offerSdp.reset();
         webrtc.script.offerError = "no codec";
       },
       {"notice:capture-failed", "drop-viewer"},
       {"new viewer", "offer failed"},
       {"authenticating"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pairing = std::make_shared<PairingStore>(std::make_shared<MemorySecretStore>(), 1000);
    capture.displays->setContentError(std::nullopt);
    webrtc.refuse = false;
    webrtc.script = {};
    webrtc.script.offerSdp = viewer::offerSdp();
    platform.screenCaptureAllowed = [] { return true; };
    platform.peerConnections = &webrtc;
    road = std::make_shared<FakeStartRoad>(dispatcher.main());
    c.before();
    make();
    join("s1");

    EXPECT_EQ(road->said(), c.said);
    EXPECT_EQ(road->ended, c.ended);
    EXPECT_EQ(road->statuses, c.statuses);
    // Nothing of it fires later.
    road->sent.clear();
    dispatcher.advance(60s);
    EXPECT_EQ(road->said(), std::vector<std::string>{});
    EXPECT_EQ(road->ended.size(), c.ended.size());
  }
  EXPECT_TRUE(log.contains("session start failed: the display server went away"));
}

TEST_F(SessionStartSteps, InputTrustIsAskedForWhenMissingAndTheSessionGoesOn) {
  int asked = 0;
  platform.inputTrusted = [] { return false; };
  platform.requestInputTrust = [&] { ++asked; };
  make();
  join("s1");
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(road->lastOffer());
  platform.inputTrusted = [] { return true; };
  join("s2");
  EXPECT_EQ(asked, 1);
}

TEST_F(SessionStartSteps, OneExtraScreenTrackPerFurtherDisplayUpToThree) {
  make();
  struct Case {
    int displays;
    int extras;
  } cases[] = {{1, 0}, {2, 1}, {3, 2}, {6, 3}};
  int n = 0;
  for (const auto& c : cases) {
    useDisplays(c.displays);
    join("s" + std::to_string(++n));
    ASSERT_TRUE(road->current().peer) << c.displays;
    EXPECT_EQ(road->current().peer->extraCount(), c.extras) << c.displays;
    EXPECT_EQ(webrtc.record->senders.size(), static_cast<size_t>(c.extras + 1)) << c.displays;
    // The all-screens entry comes with two or more displays.
    EXPECT_EQ(road->listed.size(), static_cast<size_t>(c.displays + (c.displays >= 2 ? 1 : 0)));
    road->endSession("next case");
  }
}

TEST_F(SessionStartSteps, TheShownDisplayIsKeptWhenListedElseTheMainOne) {
  make();
  struct Case {
    const char* name;
    int displays;
    uint32_t before;
    uint32_t after;
  } cases[] = {
      {"all screens with two displays", 2, 0, 0},
      {"all screens with one display", 1, 0, 1},
      {"a listed display", 2, 2, 2},
      {"a display that went", 2, 7, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    useDisplays(c.displays);
    road->display = c.before;
    join("s" + std::to_string(++n));
    EXPECT_EQ(road->display, c.after) << c.name;
    EXPECT_EQ(capturer->currentDisplay(), std::optional<uint32_t>(c.after)) << c.name;
    road->endSession("next case");
  }
}

TEST_F(SessionStartSteps, TheRelayListComesFromTheChannelOrElseItsHostReadyServers) {
  const std::vector<IceServerConfig> ready{IceServerConfig({"stun:ready.example:3478"}, std::nullopt, std::nullopt)};
  const std::vector<IceServerConfig> fetched{IceServerConfig({"turn:relay.example:3478"}, "u", "c")};
  channel->iceServers = ready;
  make();
  struct Case {
    const char* name;
    std::optional<RelayServers::Result> answer;
    std::vector<IceServerConfig> used;
    bool noted;
  } cases[] = {
      {"no relay service", std::nullopt, ready, false},
      {"an empty answer", RelayServers::Result{{}, false, "no-relay"}, ready, true},
      {"a relay", RelayServers::Result{fetched, true, "ok"}, fetched, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    transport->relayAnswer = c.answer;
    road->notes.clear();
    join("s" + std::to_string(++n));
    ASSERT_NE(webrtc.connection, nullptr) << c.name;
    EXPECT_EQ(webrtc.connection->config.iceServers, c.used) << c.name;
    EXPECT_EQ(transport->relayRequests.back().fallback, ready) << c.name;
    EXPECT_FALSE(transport->relayRequests.back().warm) << c.name;
    EXPECT_EQ(road->notes, c.noted ? std::vector<RelayServers::Result>{*c.answer}
                                   : std::vector<RelayServers::Result>{})
        << c.name;
    road->endSession("next case");
  }

  // A session without a channel (it was taken away meanwhile) uses none.
  const int asked = static_cast<int>(transport->relayRequests.size());
  road->current().active = channel;
  start->start("s9");
  road->current().active = nullptr;
  dispatcher.runUntilIdle();
  EXPECT_EQ(static_cast<int>(transport->relayRequests.size()), asked);
  EXPECT_EQ(webrtc.connection->config.iceServers, std::vector<IceServerConfig>{});
}

TEST_F(SessionStartSteps, AStartOvertakenWhileItsDisplaysOrRelayListArePendingDoesNothing) {
  make();
  transport->relayAnswer.reset();  // relay requests wait for the test
  join("s1");
  ASSERT_EQ(transport->relayWaiting(), 1u);
  road->endSession("viewer left");
  road->sent.clear();
  road->statuses.clear();
  ASSERT_TRUE(transport->answerRelay(RelayServers::Result{}));
  dispatcher.runUntilIdle();
  EXPECT_EQ(webrtc.made, 0);
  EXPECT_EQ(road->said(), std::vector<std::string>{});
  EXPECT_EQ(road->statuses, std::vector<std::string>{});
  EXPECT_EQ(road->notes.size(), 1u) << "the relay answer is still noted";

  // Ended before its display list came back: nothing is listed or chosen
  // for it, and no relay list is asked.
  auto& v = road->current();
  v.active = channel;
  start->start("s2");
  road->endSession("viewer left");
  road->display = 2;
  road->listed.clear();
  dispatcher.runUntilIdle();
  EXPECT_EQ(road->display, 2u);
  EXPECT_EQ(road->listed.size(), 3u) << "the list itself is kept for the others";
  EXPECT_EQ(transport->relayRequests.size(), 1u);

  // A newer start goes on while an older one is pending.
  join("s3");
  ASSERT_TRUE(transport->answerRelay(RelayServers::Result{}));
  dispatcher.runUntilIdle();
  EXPECT_EQ(webrtc.made, 1);
  EXPECT_EQ(road->said(), std::vector<std::string>{"offer"});
  EXPECT_EQ(road->current().primarySession, "s3");
}

TEST_F(SessionStartSteps, TheAnswerIsDueEightSecondsAfterTheOfferAndSignInFortySeconds) {
  make();
  join("s1");
  road->sent.clear();
  dispatcher.advance(7900ms);
  EXPECT_EQ(road->said(), std::vector<std::string>{});
  dispatcher.advance(100ms);
  EXPECT_EQ(road->said(), (std::vector<std::string>{"notice:auth-failed", "drop-viewer"}));
  EXPECT_EQ(road->ended.back(), "no answer in time");

  // Answered (the answer deadline cancelled): sign-in is due at 40 s.
  join("s2");
  road->current().answerDeadline.cancel();
  road->sent.clear();
  dispatcher.advance(39900ms);
  EXPECT_EQ(road->said(), std::vector<std::string>{});
  dispatcher.advance(100ms);
  EXPECT_EQ(road->said(), (std::vector<std::string>{"notice:auth-failed", "drop-viewer"}));
  EXPECT_EQ(road->ended.back(), "sign-in not completed in time");

  // The deadlines of an ended start never fire in the next session.
  join("s3");
  road->endSession("viewer left");
  transport->relayAnswer.reset();
  join("s4");  // waits for its relay list
  road->sent.clear();
  const size_t ends = road->ended.size();
  dispatcher.advance(60s);
  EXPECT_EQ(road->said(), std::vector<std::string>{});
  EXPECT_EQ(road->ended.size(), ends);
  EXPECT_EQ(road->current().primarySession, "s4");
}

TEST_F(SessionStartSteps, TheGatheringLineIsDueEightSecondsAfterThePeerIsMade) {
  make();
  join("s1");
  dispatcher.advance(7900ms);
  EXPECT_EQ(road->gatheringLines, 0);
  dispatcher.advance(100ms);
  EXPECT_EQ(road->gatheringLines, 1);
  // Not for a session that ended.
  join("s2");
  road->endSession("viewer left");
  dispatcher.advance(10s);
  EXPECT_EQ(road->gatheringLines, 1);
}

TEST_F(SessionStartSteps, NothingStartsOnceTheHostIsGone) {
  make();
  road->current().active = channel;
  road.reset();
  start->start("s1");
  dispatcher.runUntilIdle();
  EXPECT_EQ(webrtc.made, 0);
  EXPECT_EQ(transport->relayRequests.size(), 0u);
}

TEST(SessionStartChoices, ExtraTracksAndTheDisplayShown) {
  auto display = [](uint32_t id, bool main) { return DisplayInfo{id, "D", 10, 10, main}; };
  EXPECT_EQ(SessionStart::extraScreenCount({}), 0);
  EXPECT_EQ(SessionStart::extraScreenCount({display(1, true)}), 0);
  EXPECT_EQ(SessionStart::extraScreenCount({display(0, false), display(1, true), display(2, false)}), 1);
  EXPECT_EQ(SessionStart::chooseDisplay({}, 5, 9), 9u) << "nothing listed: the system's main display";
  EXPECT_EQ(SessionStart::chooseDisplay({display(3, false), display(4, false)}, 5, 9), 3u) << "no main entry";
  EXPECT_EQ(SessionStart::chooseDisplay({display(3, false), display(4, true)}, 5, 9), 4u);
  EXPECT_EQ(SessionStart::chooseDisplay({display(3, false), display(4, true)}, 3, 9), 3u);
}

}  // namespace
