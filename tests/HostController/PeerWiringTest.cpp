// What the host does with the events of the primary viewer's peer session:
// candidates and the gathering line, ICE states, the end of the connection,
// and the "challenge" with the sign-in decision when the control channel
// opens. The first tests take the events along a whole host's session; the
// step's own run over fakes of its road.
#include "HostController/Acceptances.h"
#include "HostController/ViewerSessionFixture.h"
#include "TessalyCore/HostController/PeerWiring.h"
#include "TestSupport/HostInside.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class PeerEvents : public ViewerSessionFixture {
 protected:
  // The observer of the newest peer connection; kept, so that a test can
  // still play its events once the session let the connection go.
  std::shared_ptr<PeerConnectionObserver> events() {
    if (webrtc.made != madeSeen) {
      madeSeen = webrtc.made;
      observer = webrtc.connection->observer();
    }
    return observer;
  }
  std::shared_ptr<PeerConnectionObserver> observer;
  int madeSeen = 0;

  void candidate(const std::string& line, std::optional<std::string> server = std::nullopt) {
    events()->onIceCandidate(IceCandidate{line, std::string("0"), 0, std::move(server)});
    dispatcher.runUntilIdle();
  }
  void gatheringComplete() {
    events()->onIceGatheringComplete();
    dispatcher.runUntilIdle();
  }
  int lines(const std::string& prefix) const {
    int n = 0;
    for (const auto& e : log.entries())
      if (e.line.rfind(prefix, 0) == 0) ++n;
    return n;
  }
};

const char* hostCandidate = "candidate:1 1 udp 2122260223 192.168.1.10 50000 typ host generation 0";
const char* srflxCandidate =
    "candidate:2 1 udp 1686052607 203.0.113.7 50001 typ srflx raddr 192.168.1.10 rport 50000 generation 0";

TEST_F(PeerEvents, CandidatesFoundBeforeTheOfferWentOutFollowIt) {
  supportHost();
  fb().relayAnswer.reset();
  join(fb(), "s1");
  fb().clearSent();
  // The connection finds a candidate while the offer is still on its way
  // through the peer session's queue.
  ASSERT_TRUE(fb().answerRelay(std::nullopt));
  events()->onIceCandidate(IceCandidate{hostCandidate, std::string("0"), 0, std::nullopt});
  dispatcher.runUntilIdle();
  EXPECT_EQ(said(fb()), (std::vector<std::string>{"offer", "ice"}));
  EXPECT_EQ(inside(*host).viewer().iceLocal, std::set<std::string>{"host"});
  EXPECT_TRUE(inside(*host).viewer().heldCandidates.empty());

  // Those of a start whose offer failed never reach the next viewer.
  host->disconnectViewer();
  webrtc.script.offerSdp.reset();
  webrtc.script.offerError = "no codec";
  join(fb(), "s2");
  fb().clearSent();
  ASSERT_TRUE(fb().answerRelay(std::nullopt));
  events()->onIceCandidate(IceCandidate{hostCandidate, std::string("0"), 0, std::nullopt});
  dispatcher.runUntilIdle();
  EXPECT_EQ(said(fb()), (std::vector<std::string>{"notice:capture-failed", "drop-viewer"}));
  webrtc.script.offerSdp = offerSdp();
  webrtc.script.offerError.reset();
  join(fb(), "s3");
  fb().clearSent();
  ASSERT_TRUE(fb().answerRelay(std::nullopt));
  dispatcher.runUntilIdle();
  EXPECT_EQ(said(fb()), std::vector<std::string>{"offer"});
}

TEST_F(PeerEvents, GatheringThatNeverCompletesIsLoggedOnceAtEightSeconds) {
  supportHost();
  join(fb(), "s1");
  candidate(hostCandidate);
  dispatcher.advance(7900ms);
  EXPECT_EQ(lines("link: ice gathering done"), 0);
  dispatcher.advance(100ms);
  EXPECT_EQ(lines("link: ice gathering done"), 1);
  gatheringComplete();
  EXPECT_EQ(lines("link: ice gathering done"), 1);
}

// ---- the step over its own fakes ----

// The host as the peer's events see it: one current session at a time, and
// a record of what was sent, ended and asked.
class FakeWiringRoad final : public PeerWiring::Road {
 public:
  explicit FakeWiringRoad(Executor& main) : session(ViewerSession::make(main)) {}

  ViewerSession& current() override { return *session; }
  void send(SignalMessage message) override { sent.push_back(message.t); }
  void endSession(const std::string& reason) override {
    ended.push_back(reason);
    session->markEnded();
    session = ViewerSession::next(*session);
  }
  bool needsLogin(const Handshake::Accepted& accepted) const override {
    return (accepted.device || accepted.isOwner) && requirePassword;
  }
  PeerWiring::FrameHandler makeControlHandler(const std::weak_ptr<ViewerSession>& s) override {
    calls.push_back("makeControlHandler " + which(s));
    return [](const std::string&) {};
  }
  PeerWiring::FrameHandler makeFileHandler(const std::weak_ptr<ViewerSession>& s) override {
    calls.push_back("makeFileHandler " + which(s));
    return [](const std::string&) {};
  }
  PeerWiring::FrameHandler makePointerHandler(const std::weak_ptr<ViewerSession>& s) override {
    calls.push_back("makePointerHandler " + which(s));
    return [](const std::string&) {};
  }
  void askConsent(const std::weak_ptr<ViewerSession>& s) override { calls.push_back("askConsent " + which(s)); }
  void becameAuthenticated(const std::weak_ptr<ViewerSession>& s) override {
    calls.push_back("becameAuthenticated " + which(s));
  }
  void logLinkRoute(const std::weak_ptr<ViewerSession>& s, int attempt) override {
    calls.push_back("logLinkRoute " + which(s) + " " + std::to_string(attempt));
  }
  void linkStatsTick(const std::weak_ptr<ViewerSession>& s) override { calls.push_back("linkStatsTick " + which(s)); }
  void logLinkFailure(std::function<void()> done) override { failures.push_back(std::move(done)); }

  // Which session a step was handed: the current one, or another.
  std::string which(const std::weak_ptr<ViewerSession>& s) const {
    auto live = ViewerSession::live(s);
    return live && live == session ? "current" : "another";
  }

  std::shared_ptr<ViewerSession> session;
  bool requirePassword = false;
  std::vector<std::string> sent;
  std::vector<std::string> ended;
  std::vector<std::string> calls;
  std::vector<std::function<void()>> failures;
};

class PeerWiringSteps : public ::testing::Test {
 protected:
  void make(bool support) {
    wiring = std::make_shared<PeerWiring>(dispatcher, support, std::weak_ptr<PeerWiring::Road>(road));
  }
  // The current session's peer, made as the session's start makes it.
  void startPeer() {
    road->current().peer = PeerSession::create(dispatcher, webrtc, {}, dispatcher.main(), wiring->handlers(road->session));
    observer = webrtc.connection->observer();
    record = webrtc.record;
    road->calls.clear();
  }
  void ice(IceConnectionState state) {
    observer->onIceConnectionState(state);
    dispatcher.runUntilIdle();
  }
  void connection(PeerConnectionState state) {
    observer->onConnectionState(state);
    dispatcher.runUntilIdle();
  }
  void openControl() {
    record->channel("control")->setState(DataChannelState::open);
    dispatcher.runUntilIdle();
  }
  int lines(const std::string& prefix) const {
    int n = 0;
    for (const auto& e : log.entries())
      if (e.line.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  std::vector<json::Value> controlSent() {
    std::vector<json::Value> out;
    for (const auto& s : record->channel("control")->sent())
      if (auto v = json::parse(s.bytes)) out.push_back(*v);
    return out;
  }

  VirtualDispatcher dispatcher;
  FakePeerConnectionFactory webrtc;
  LogCapture log;
  std::shared_ptr<FakeWiringRoad> road = std::make_shared<FakeWiringRoad>(dispatcher.main());
  std::shared_ptr<PeerWiring> wiring;
  std::shared_ptr<PeerConnectionObserver> observer;
  std::shared_ptr<FakePeerRecord> record;
};

TEST_F(PeerWiringSteps, CandidatesAreTimedCountedAndSentAndGatheringIsLoggedOnce) {
  make(true);
  startPeer();
  auto& v = road->current();
  v.offerSDP = "v=0";
  const double start = v.secondsSinceLinkStart(dispatcher.now());
  auto candidate = [this](const std::string& line, std::optional<std::string> server = std::nullopt) {
    observer->onIceCandidate(IceCandidate{line, std::string("0"), 0, std::move(server)});
    dispatcher.runUntilIdle();
  };
  dispatcher.advance(1s);
  candidate(hostCandidate);
  candidate("candidate:garbled");
  dispatcher.advance(2s);
  candidate(srflxCandidate, std::string("stun:stun.example:3478"));

  EXPECT_EQ(road->sent, (std::vector<std::string>{"ice", "ice", "ice"})) << "an unknown kind still goes to the viewer";
  EXPECT_EQ(v.iceLocal, (std::set<std::string>{"host", "srflx"}));
  ASSERT_EQ(v.linkFirstCandidate.size(), 2u);
  EXPECT_DOUBLE_EQ(v.linkFirstCandidate.at(LinkLog::candidateKey("host", std::nullopt)), start + 1);
  EXPECT_DOUBLE_EQ(v.linkFirstCandidate.at(LinkLog::candidateKey("srflx", std::string("stun:stun.example:3478"))),
                   start + 3);
  EXPECT_EQ(v.addrLocal.list, std::vector<std::string>{"203.0.113.7"});

  // Gathering completes at 3 s: the line now, and its timer stops.
  v.linkGatherTimeout = dispatcher.main().postAfter(5s, [] {});
  observer->onIceGatheringComplete();
  dispatcher.runUntilIdle();
  EXPECT_EQ(lines("link: ice gathering done"), 1) << "gathering line";
  EXPECT_FALSE(v.linkGatherTimeout.isValid());
  const auto first = v.linkFirstCandidate;
  candidate("candidate:3 1 udp 41885439 198.51.100.9 50002 typ relay raddr 0.0.0.0 rport 0 generation 0",
            std::string("turn:turn.example:3478"));
  EXPECT_EQ(v.linkFirstCandidate, first) << "late candidates are not timed";
  dispatcher.advance(10s);
  observer->onIceGatheringComplete();
  wiring->logLinkGathering();
  dispatcher.runUntilIdle();
  EXPECT_EQ(lines("link: ice gathering done"), 1);
}

TEST_F(PeerWiringSteps, CandidatesFoundBeforeTheOfferAreHeldForIt) {
  make(true);
  startPeer();
  observer->onIceCandidate(IceCandidate{hostCandidate, std::string("0"), 0, std::nullopt});
  dispatcher.runUntilIdle();
  EXPECT_EQ(road->sent, std::vector<std::string>{});
  ASSERT_EQ(road->current().heldCandidates.size(), 1u);
  EXPECT_EQ(road->current().heldCandidates[0].candidate, hostCandidate);
  EXPECT_EQ(road->current().iceLocal, std::set<std::string>{"host"}) << "counted all the same";
}

TEST_F(PeerWiringSteps, TheRouterMakesTheFrameHandlersOfTheSession) {
  make(true);
  auto h = wiring->handlers(road->session);
  EXPECT_TRUE(h.controlMessage && h.fileMessage && h.pointerMessage);
  EXPECT_EQ(road->calls,
            (std::vector<std::string>{"makeControlHandler current", "makeFileHandler current", "makePointerHandler current"}));
  // Without a host, no handlers at all.
  std::weak_ptr<PeerWiring::Road> none;
  auto orphan = std::make_shared<PeerWiring>(dispatcher, true, none);
  auto empty = orphan->handlers(road->session);
  EXPECT_FALSE(empty.controlMessage || empty.iceState || empty.controlOpen);
}

TEST_F(PeerWiringSteps, AConnectedIceStateStartsOneRouteLogAndOneStatisticsTimer) {
  make(true);
  startPeer();
  road->current().accepted = guestAcceptance();
  const std::string g = "current";
  ice(IceConnectionState::checking);
  EXPECT_EQ(road->calls, std::vector<std::string>{});
  ice(IceConnectionState::connected);
  EXPECT_EQ(road->calls, std::vector<std::string>{"logLinkRoute " + g + " 0"});
  EXPECT_EQ(road->current().linkMarks.count("route"), 1u);
  const double route = road->current().linkMarks.at("route");
  EXPECT_TRUE(road->current().linkStatsTimer.isValid());

  // The route log has not written its line yet: a later report asks again.
  dispatcher.advance(1s);
  ice(IceConnectionState::completed);
  EXPECT_EQ(road->calls.size(), 2u);
  EXPECT_EQ(road->current().linkMarks.at("route"), route);
  // Once it is written, no more.
  road->current().linkRouteLogged = true;
  ice(IceConnectionState::connected);
  EXPECT_EQ(road->calls.size(), 2u);

  // One statistics tick a minute, for this session only.
  road->calls.clear();
  dispatcher.advance(59s);
  EXPECT_EQ(road->calls, std::vector<std::string>{"linkStatsTick " + g});
  dispatcher.advance(60s);
  EXPECT_EQ(road->calls.size(), 2u);
  wiring->stopLinkWatch();
  EXPECT_FALSE(road->current().linkStatsTimer.isValid());
  dispatcher.advance(300s);
  EXPECT_EQ(road->calls.size(), 2u);
  EXPECT_TRUE(log.contains("link: ice state checking after ")) << "state line";

  // A timer left running after its session ended ticks for nobody.
  wiring->startLinkStats(road->session);
  road->endSession("over");
  road->calls.clear();
  dispatcher.advance(120s);
  EXPECT_EQ(road->calls, std::vector<std::string>{});
}

TEST_F(PeerWiringSteps, AFailedOrClosedConnectionDropsTheViewerWithoutANotice) {
  make(true);
  // Disconnected ends nothing.
  startPeer();
  connection(PeerConnectionState::disconnected);
  EXPECT_EQ(road->sent, std::vector<std::string>{});
  EXPECT_EQ(road->ended, std::vector<std::string>{});

  // Failed before sign-in: the failure line first, then the drop.
  connection(PeerConnectionState::failed);
  ASSERT_EQ(road->failures.size(), 1u);
  EXPECT_EQ(road->sent, std::vector<std::string>{});
  road->failures[0]();
  EXPECT_EQ(road->sent, std::vector<std::string>{"drop-viewer"});
  EXPECT_EQ(road->ended, std::vector<std::string>{"peer connection failed"});
  EXPECT_TRUE(log.contains("peer connection state: 3"));
  EXPECT_TRUE(log.contains("peer connection state: 4"));

  // A failure line that comes after the session ended drops nobody.
  startPeer();
  connection(PeerConnectionState::failed);
  ASSERT_EQ(road->failures.size(), 2u);
  road->endSession("viewer left");
  road->sent.clear();
  road->failures[1]();
  EXPECT_EQ(road->sent, std::vector<std::string>{});
  EXPECT_EQ(road->ended.back(), "viewer left");

  // Failed after sign-in, and closed: at once.
  for (auto state : {PeerConnectionState::failed, PeerConnectionState::closed}) {
    startPeer();
    road->current().gate.setValue(true);
    road->sent.clear();
    connection(state);
    EXPECT_EQ(road->sent, std::vector<std::string>{"drop-viewer"});
    EXPECT_EQ(road->ended.back(), state == PeerConnectionState::failed ? "peer connection failed"
                                                                       : "peer connection closed");
  }
  EXPECT_EQ(road->failures.size(), 2u);
}

TEST_F(PeerWiringSteps, TheChallengeProvesTheHostAndSaysHowTheViewerGoesOn) {
  PairingStore store(std::make_shared<MemorySecretStore>(), 1000);
  auto device = store.addDevice("Laptop", Date{1.7e9});
  struct Case {
    const char* name;
    bool support;
    bool requirePassword;
    Handshake::Accepted accepted;
    bool password;
    std::string next;  // the step asked, if any
  } cases[] = {
      {"a guest in support mode", true, false, guestAcceptance(), false, "askConsent"},
      {"a guest in mac mode", false, false, guestAcceptance(), false, "becameAuthenticated"},
      {"the owner while a password is required", false, true, ownerAcceptance(), true, ""},
      {"the owner without", false, false, ownerAcceptance(), false, "becameAuthenticated"},
      {"a paired device", false, false, deviceAcceptance(device), false, "becameAuthenticated"},
      {"a paired device while a password is required", false, true, deviceAcceptance(device), true, ""},
      {"a pairing viewer", false, false, pairingAcceptance(), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    road->requirePassword = c.requirePassword;
    make(c.support);
    startPeer();
    road->current().accepted = c.accepted;
    EXPECT_EQ(controlSent(), std::vector<json::Value>{}) << "nothing before the channel opens";
    openControl();

    auto sent = controlSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["t"], "challenge");
    EXPECT_EQ(sent[0]["password"], c.password);
    const std::string proof = sent[0]["proof"].get<std::string>();
    EXPECT_TRUE(AuthProof::verify(proof, c.accepted.key, AuthProof::Role::host, c.accepted.context));
    EXPECT_FALSE(AuthProof::verify(proof, c.accepted.key, AuthProof::Role::viewer, c.accepted.context));
    EXPECT_EQ(road->calls, c.next.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.next + " current"});
    road->endSession("next case");
  }
}

TEST_F(PeerWiringSteps, AControlChannelOpeningBeforeTheAnswerWasAcceptedDoesNothing) {
  make(true);
  startPeer();
  openControl();
  EXPECT_EQ(controlSent(), std::vector<json::Value>{});
  EXPECT_EQ(road->calls, std::vector<std::string>{});
}

TEST_F(PeerWiringSteps, EventsOfAnEndedSessionAreDropped) {
  make(true);
  startPeer();
  road->current().offerSDP = "v=0";
  road->current().accepted = guestAcceptance();
  road->endSession("viewer left");
  observer->onIceCandidate(IceCandidate{hostCandidate, std::string("0"), 0, std::nullopt});
  observer->onIceGatheringComplete();
  observer->onIceConnectionState(IceConnectionState::connected);
  observer->onConnectionState(PeerConnectionState::failed);
  record->channel("control")->setState(DataChannelState::open);
  dispatcher.advance(10s);
  EXPECT_EQ(road->sent, std::vector<std::string>{});
  EXPECT_EQ(road->calls, std::vector<std::string>{});
  EXPECT_EQ(road->failures.size(), 0u);
  EXPECT_EQ(controlSent(), std::vector<json::Value>{});
  EXPECT_FALSE(log.contains("link: ice gathering done"));
  EXPECT_EQ(road->ended, std::vector<std::string>{"viewer left"});
}

TEST_F(PeerWiringSteps, EventsAfterTheHostWentAreDropped) {
  make(false);
  startPeer();
  road->current().offerSDP = "v=0";
  road->current().accepted = guestAcceptance();
  auto session = road->session;
  road.reset();
  observer->onIceCandidate(IceCandidate{hostCandidate, std::string("0"), 0, std::nullopt});
  observer->onIceConnectionState(IceConnectionState::connected);
  observer->onConnectionState(PeerConnectionState::closed);
  record->channel("control")->setState(DataChannelState::open);
  dispatcher.advance(120s);
  EXPECT_EQ(controlSent(), std::vector<json::Value>{});
  EXPECT_TRUE(session->iceLocal.empty());
}

}  // namespace
