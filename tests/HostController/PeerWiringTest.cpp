// What the host does with the events of the primary viewer's peer session:
// candidates and the gathering line, ICE states, the end of the connection,
// and the "challenge" with the sign-in decision when the control channel
// opens.
#include "HostController/ViewerSessionFixture.h"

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
  void ice(IceConnectionState state) {
    events()->onIceConnectionState(state);
    dispatcher.runUntilIdle();
  }
  void connection(PeerConnectionState state) {
    events()->onConnectionState(state);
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
  // Which session a step was handed: the current one, or another.
  std::string which(const std::weak_ptr<ViewerSession>& s) const {
    auto live = ViewerSession::live(s);
    return live && live == host->viewerHandle() ? "current" : "another";
  }

  // Records the sign-in hooks and the link hooks.
  void recordHooks() {
    auto& k = host->hooks();
    k.askConsent = [this](const std::weak_ptr<ViewerSession>& g) { calls.push_back("askConsent " + which(g)); };
    k.becameAuthenticated = [this](const std::weak_ptr<ViewerSession>& g) { calls.push_back("becameAuthenticated " + which(g)); };
    k.logLinkRoute = [this](const std::weak_ptr<ViewerSession>& g, int attempt) {
      calls.push_back("logLinkRoute " + which(g) + " " + std::to_string(attempt));
    };
    k.linkStatsTick = [this](const std::weak_ptr<ViewerSession>& g) { calls.push_back("linkStatsTick " + which(g)); };
  }
  SignalMessage joinAndAccept(FakeSignalTransport& channel, const std::string& session,
                              const std::function<SignalMessage(const SignalMessage&)>& make,
                              std::optional<std::string> provider = std::string("anonymous")) {
    join(channel, session, std::move(provider));
    auto offer = *lastOffer(channel);
    play(channel, make(offer));
    EXPECT_TRUE(host->viewer().accepted);
    return offer;
  }

  std::vector<std::string> calls;
  std::string typed;
};

const char* hostCandidate = "candidate:1 1 udp 2122260223 192.168.1.10 50000 typ host generation 0";
const char* srflxCandidate =
    "candidate:2 1 udp 1686052607 203.0.113.7 50001 typ srflx raddr 192.168.1.10 rport 50000 generation 0";

TEST_F(PeerEvents, CandidatesAreTimedCountedAndSentAndGatheringIsLoggedOnce) {
  supportHost();
  join(fb(), "s1");
  fb().clearSent();
  const double start = host->viewer().secondsSinceLinkStart(dispatcher.now());
  dispatcher.advance(1s);
  candidate(hostCandidate);
  candidate("candidate:garbled");
  dispatcher.advance(2s);
  candidate(srflxCandidate, std::string("stun:stun.example:3478"));

  auto& v = host->viewer();
  EXPECT_EQ(fb().sentTypes(), (std::vector<std::string>{"ice", "ice", "ice"}));
  for (const auto& m : fb().sent) EXPECT_EQ(m.session, "s1");
  EXPECT_EQ(fb().sent[1].candidate, "candidate:garbled") << "an unknown kind still goes to the viewer";
  EXPECT_EQ(v.iceLocal, (std::set<std::string>{"host", "srflx"}));
  ASSERT_EQ(v.linkFirstCandidate.size(), 2u);
  EXPECT_DOUBLE_EQ(v.linkFirstCandidate.at(LinkLog::candidateKey("host", std::nullopt)), start + 1);
  EXPECT_DOUBLE_EQ(v.linkFirstCandidate.at(LinkLog::candidateKey("srflx", std::string("stun:stun.example:3478"))),
                   start + 3);
  EXPECT_EQ(v.addrLocal.list, std::vector<std::string>{"203.0.113.7"});

  // Gathering completes at 3 s: the line now, nothing at 8 s or later.
  gatheringComplete();
  EXPECT_EQ(lines("link: ice gathering done"), 1) << "gathering line";
  const auto first = v.linkFirstCandidate;
  candidate("candidate:3 1 udp 41885439 198.51.100.9 50002 typ relay raddr 0.0.0.0 rport 0 generation 0",
            std::string("turn:turn.example:3478"));
  EXPECT_EQ(v.linkFirstCandidate, first) << "late candidates are not timed";
  dispatcher.advance(10s);
  gatheringComplete();
  EXPECT_EQ(lines("link: ice gathering done"), 1);
}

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
  EXPECT_EQ(host->viewer().iceLocal, std::set<std::string>{"host"});
  EXPECT_TRUE(host->viewer().heldCandidates.empty());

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

TEST_F(PeerEvents, AConnectedIceStateStartsOneRouteLogAndOneStatisticsTimer) {
  supportHost();
  recordHooks();
  joinAndAccept(fb(), "s1", [this](const SignalMessage& o) { return guestAnswer(o, password, supportCode); });
  host->viewer().signInDeadline.cancel();  // as asking the person at the computer does
  const std::string g = "current";
  ice(IceConnectionState::checking);
  EXPECT_EQ(calls, std::vector<std::string>{});
  ice(IceConnectionState::connected);
  EXPECT_EQ(calls, std::vector<std::string>{"logLinkRoute " + g + " 0"});
  EXPECT_EQ(host->viewer().linkMarks.count("route"), 1u);
  const double route = host->viewer().linkMarks.at("route");
  EXPECT_TRUE(host->viewer().linkStatsTimer.isValid());

  // The route log has not written its line yet: a later report asks again.
  dispatcher.advance(1s);
  ice(IceConnectionState::completed);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(host->viewer().linkMarks.at("route"), route);
  // Once it is written, no more.
  host->viewer().linkRouteLogged = true;
  ice(IceConnectionState::connected);
  EXPECT_EQ(calls.size(), 2u);

  // One statistics tick a minute, for this session only.
  calls.clear();
  dispatcher.advance(59s);
  EXPECT_EQ(calls, std::vector<std::string>{"linkStatsTick " + g});
  dispatcher.advance(60s);
  EXPECT_EQ(calls.size(), 2u);
  host->disconnectViewer();
  EXPECT_FALSE(host->viewer().linkStatsTimer.isValid());
  dispatcher.advance(300s);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_TRUE(log.contains("link: ice state checking after ")) << "state line";
}

TEST_F(PeerEvents, AFailedOrClosedConnectionDropsTheViewerWithoutANotice) {
  supportHost();
  std::vector<std::function<void()>> failures;
  host->hooks().logLinkFailure = [&](std::function<void()> done) { failures.push_back(std::move(done)); };

  // Disconnected ends nothing.
  join(fb(), "s1");
  fb().clearSent();
  connection(PeerConnectionState::disconnected);
  EXPECT_EQ(said(fb()), std::vector<std::string>{});
  EXPECT_TRUE(host->viewer().peer);

  // Failed before sign-in: the failure line first, then the drop.
  connection(PeerConnectionState::failed);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(said(fb()), std::vector<std::string>{});
  failures[0]();
  dispatcher.runUntilIdle();
  EXPECT_EQ(said(fb()), std::vector<std::string>{"drop-viewer"});
  EXPECT_EQ(lastEndReason(), "peer connection failed");
  EXPECT_TRUE(log.contains("peer connection state: 3"));
  EXPECT_TRUE(log.contains("peer connection state: 4"));

  // A failure line that comes after the session ended drops nobody.
  join(fb(), "s2");
  connection(PeerConnectionState::failed);
  ASSERT_EQ(failures.size(), 2u);
  host->disconnectViewer();
  fb().clearSent();
  failures[1]();
  dispatcher.runUntilIdle();
  EXPECT_EQ(said(fb()), std::vector<std::string>{});

  // Failed after sign-in, and closed: at once.
  for (auto state : {PeerConnectionState::failed, PeerConnectionState::closed}) {
    join(fb(), "s3");
    host->viewer().gate.setValue(true);
    fb().clearSent();
    connection(state);
    EXPECT_EQ(said(fb()), std::vector<std::string>{"drop-viewer"});
    EXPECT_EQ(lastEndReason(), state == PeerConnectionState::failed ? "peer connection failed"
                                                                      : "peer connection closed");
  }
  EXPECT_EQ(failures.size(), 2u);

  // Without a failure line to write, a failure ends at once.
  host->hooks().logLinkFailure = nullptr;
  join(fb(), "s4");
  fb().clearSent();
  connection(PeerConnectionState::failed);
  EXPECT_EQ(said(fb()), std::vector<std::string>{"drop-viewer"});
}

TEST_F(PeerEvents, TheChallengeProvesTheHostAndSaysHowTheViewerGoesOn) {
  auto device = pairing->addDevice("Laptop", Date{1.7e9});
  struct Case {
    const char* name;
    bool support;
    bool requirePassword;
    std::function<SignalMessage(const SignalMessage&)> answer;
    std::optional<std::string> provider;
    std::function<Bytes(const SignalMessage& offer)> key;
    AuthProof::Mode mode;
    std::string credential;
    bool password;
    std::string next;  // the hook called, if any
  } cases[] = {
      {"a guest in support mode", true, false,
       [this](const SignalMessage& o) { return guestAnswer(o, password, supportCode); }, std::string("anonymous"),
       [](const SignalMessage& o) { return TempPassword::key(password, supportCode, *o.nonce); },
       AuthProof::Mode::temp, "-", false, "askConsent"},
      {"a guest in mac mode", false, false,
       [this](const SignalMessage& o) {
         typed = host->tempPassword().value;  // used up by the sign-in
         return guestAnswer(o, typed, macId);
       },
       std::string("anonymous"), [this](const SignalMessage& o) { return TempPassword::key(typed, macId, *o.nonce); },
       AuthProof::Mode::temp, "-", false, "becameAuthenticated"},
      {"the owner while a password is required", false, true,
       [this](const SignalMessage& o) { return answer(o, "owner", std::nullopt, macId); }, std::string("google.com"),
       [this](const SignalMessage&) { return host->ownerKey(); }, AuthProof::Mode::owner, "-", true, ""},
      {"the owner without", false, false,
       [this](const SignalMessage& o) { return answer(o, "owner", std::nullopt, macId); }, std::string("google.com"),
       [this](const SignalMessage&) { return host->ownerKey(); }, AuthProof::Mode::owner, "-", false,
       "becameAuthenticated"},
      {"a paired device", false, false,
       [this, device](const SignalMessage& o) { return answer(o, "device", device.key, macId, device.id); },
       std::string("anonymous"), [device](const SignalMessage&) { return device.key; }, AuthProof::Mode::device,
       device.id, false, "becameAuthenticated"},
      {"a pairing viewer", false, false,
       [this](const SignalMessage& o) {
         return answer(o, "pair", PairingCode::key("ABCD2345", macId, *o.nonce), macId);
       },
       std::string("anonymous"),
       [](const SignalMessage& o) { return PairingCode::key("ABCD2345", macId, *o.nonce); }, AuthProof::Mode::pair,
       "-", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pairing->setRequirePassword(false);
    if (c.requirePassword) {
      pairing->setPassword("an-access-password");
      pairing->setRequirePassword(true);
    }
    if (c.support) {
      supportHost();
    } else {
      macHost();
      host->setTempAccess(TempAccess(true));
      host->mutablePairingWindow() = PairingWindow("ABCD2345", host->tempKeeper().now());
    }
    recordHooks();
    calls.clear();
    auto offer = joinAndAccept(fb(), "s1", c.answer, c.provider);
    const std::string g = "current";
    EXPECT_EQ(controlSent(), std::vector<json::Value>{}) << "nothing before the channel opens";
    openControl();

    auto sent = controlSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["t"], "challenge");
    EXPECT_EQ(sent[0]["password"], c.password);
    const std::string proof = sent[0]["proof"].get<std::string>();
    const Bytes key = c.key(offer);
    EXPECT_TRUE(AuthProof::verify(proof, key, AuthProof::Role::host, context(offer, c.mode, c.support ? supportCode : macId, c.credential)));
    EXPECT_FALSE(AuthProof::verify(proof, key, AuthProof::Role::viewer, context(offer, c.mode, c.support ? supportCode : macId, c.credential)));
    EXPECT_EQ(calls, c.next.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.next + " " + g});
    host->stop();
  }
}

TEST_F(PeerEvents, AControlChannelOpeningBeforeTheAnswerWasAcceptedDoesNothing) {
  supportHost();
  recordHooks();
  join(fb(), "s1");
  openControl();
  EXPECT_EQ(controlSent(), std::vector<json::Value>{});
  EXPECT_EQ(calls, std::vector<std::string>{});
}

TEST_F(PeerEvents, EventsOfAnEndedSessionAreDropped) {
  supportHost();
  recordHooks();
  join(fb(), "s1");
  auto events = this->events();
  auto record = webrtc.record;
  join(fb(), "s2");  // busy: s1 stays
  play(fb(), [] {
    SignalMessage left("peer-left");
    left.session = "s1";
    return left;
  }());
  fb().clearSent();
  events->onIceCandidate(IceCandidate{hostCandidate, std::string("0"), 0, std::nullopt});
  events->onIceConnectionState(IceConnectionState::connected);
  events->onConnectionState(PeerConnectionState::failed);
  record->channel("control")->setState(DataChannelState::open);
  dispatcher.advance(10s);
  EXPECT_EQ(said(fb()), std::vector<std::string>{});
  EXPECT_EQ(calls, std::vector<std::string>{});
  EXPECT_EQ(lines("link: ice gathering done"), 0);
}

}  // namespace
