// The link lines of the primary viewer's session that need the peer's
// statistics: the route, the addresses, the 60-second statistics line, the
// failure line, and the relay note, in virtual time over a fake WebRTC
// whose statistics the test records. The first tests take the lines along
// a whole host's session; the step's own run over fakes of its road.
#include "HostController/ViewerSessionFixture.h"
#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/HostController/LinkWatch.h"
#include "TessalyCore/HostController/RelayNote.h"
#include "TestSupport/HostInside.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

const char* hostCandidate = "candidate:1 1 udp 2122260223 192.168.1.10 50000 typ host generation 0";
const char* srflxCandidate =
    "candidate:2 1 udp 1686052607 203.0.113.7 50001 typ srflx raddr 192.168.1.10 rport 50000 generation 0";
const char* viewerHost = "candidate:3 1 udp 2122260223 192.168.1.20 50002 typ host generation 0";
const char* viewerSrflx =
    "candidate:4 1 udp 1686052607 198.51.100.9 50003 typ srflx raddr 192.168.1.20 rport 50002 generation 0";
const char* viewerRelay =
    "candidate:5 1 udp 41885439 192.0.2.50 50004 typ relay raddr 198.51.100.9 rport 50003 generation 0";

const char* sameNetworkRoute = "link: using a direct route on the same network (host to host, udp)";

// A statistics report shaped as webrtcbin gives it: the pair the transport
// selected, without a state, its candidates, the video sender and the
// viewer's receiver report.
struct Report {
  bool pair = true;
  std::string local = "host", remote = "host";
  std::optional<int> requestsSent{}, responsesReceived{};
  std::optional<double> pairBytesSent{}, pairBytesReceived{};
  std::optional<std::string> pairState{};
  double videoBytes = 0;
  std::optional<double> loss{};

  std::vector<StatsEntry> entries() const {
    std::vector<StatsEntry> out;
    out.push_back({"L", "local-candidate", {{"candidateType", local}, {"protocol", "udp"}}});
    out.push_back({"R", "remote-candidate", {{"candidateType", remote}, {"protocol", "udp"}}});
    if (pair) {
      json::Value p = {{"localCandidateId", "L"}, {"remoteCandidateId", "R"}};
      if (requestsSent) p["requestsSent"] = *requestsSent;
      if (responsesReceived) p["responsesReceived"] = *responsesReceived;
      if (pairBytesSent) p["bytesSent"] = *pairBytesSent;
      if (pairBytesReceived) p["bytesReceived"] = *pairBytesReceived;
      if (pairState) p["state"] = *pairState;
      out.push_back({"P", "candidate-pair", p});
      out.push_back({"T", "transport", {{"selectedCandidatePairId", "P"}}});
    }
    out.push_back({"V", "outbound-rtp",
                   {{"bytesSent", videoBytes}, {"framesPerSecond", 30}, {"frameWidth", 1920}, {"frameHeight", 1080}}});
    if (loss) out.push_back({"I", "remote-inbound-rtp", {{"fractionLost", *loss}, {"roundTripTime", 0.02}}});
    return out;
  }
};

class HostLinkLines : public ViewerSessionFixture {
 protected:
  std::shared_ptr<PeerConnectionObserver> events() {
    if (webrtc.made != madeSeen) {
      madeSeen = webrtc.made;
      observer = webrtc.connection->observer();
    }
    return observer;
  }
  void ice(IceConnectionState state) {
    events()->onIceConnectionState(state);
    dispatcher.runUntilIdle();
  }
  void localCandidate(const std::string& line) {
    events()->onIceCandidate(IceCandidate{line, std::string("0"), 0, std::nullopt});
    dispatcher.runUntilIdle();
  }
  void viewerCandidate(const std::string& session, const std::string& line) {
    SignalMessage m("ice");
    m.session = session;
    m.candidate = line;
    m.sdpMid = "0";
    m.sdpMLineIndex = 0;
    play(fb(), m);
  }
  void record(const Report& report) { webrtc.connection->setStats(report.entries()); }
  int statsRequests() const {
    std::lock_guard lock(webrtc.record->mutex);
    return webrtc.record->statsRequests;
  }
  // The lines logged since `from` that begin with `prefix`, with level;
  // the ICE state lines left out.
  std::vector<std::string> linesSince(size_t from, const std::string& prefix) const {
    std::vector<std::string> out;
    auto entries = log.entries();
    for (size_t i = from; i < entries.size(); ++i) {
      const auto& line = entries[i].line;
      if (line.rfind(prefix, 0) == 0 && line.rfind("link: ice state ", 0) != 0)
        out.push_back(entries[i].level + " " + line);
    }
    return out;
  }

  std::shared_ptr<PeerConnectionObserver> observer;
  int madeSeen = 0;
};

TEST_F(HostLinkLines, TheAddressesAreWrittenOnceAfterTheRoute) {
  supportHost();
  join(fb(), "s1");
  localCandidate(hostCandidate);
  localCandidate(srflxCandidate);
  viewerCandidate("s1", viewerHost);
  viewerCandidate("s1", viewerSrflx);
  const size_t from = log.entries().size();
  record(Report{.local = "srflx", .remote = "srflx"});
  ice(IceConnectionState::connected);
  host->disconnectViewer();  // the session's end asks for them once more
  EXPECT_EQ(linesSince(from, "link: "),
            (std::vector<std::string>{"info link: using a direct route over the internet (srflx, udp)",
                                      "info link: public address of this computer 203.0.113.7",
                                      "info link: public address of the other end 198.51.100.9"}));

  // A session whose ends have no public address marks nothing: the end
  // writes nothing either.
  join(fb(), "s2");
  localCandidate(hostCandidate);
  const size_t from2 = log.entries().size();
  record(Report{});
  ice(IceConnectionState::connected);
  host->disconnectViewer();
  EXPECT_EQ(linesSince(from2, "link: "), std::vector<std::string>{std::string("info ") + sameNetworkRoute});
  EXPECT_FALSE(inside(*host).viewer().addrLogged);
}

TEST_F(HostLinkLines, AStatisticsLineEveryMinuteWarnsOnABadLinkAndKeepsTheRunningUsage) {
  supportHost();
  join(fb(), "s1");
  inside(*host).viewer().answerDeadline.cancel();  // the viewer takes its time
  inside(*host).viewer().signInDeadline.cancel();
  record(Report{.pairBytesSent = 1000, .pairBytesReceived = 500});
  ice(IceConnectionState::connected);
  const size_t from = log.entries().size();
  dispatcher.advance(59s);
  EXPECT_EQ(linesSince(from, "link: stats "), std::vector<std::string>{});
  record(Report{.pairBytesSent = 3000, .pairBytesReceived = 700, .videoBytes = 7500000, .loss = 0.0});
  dispatcher.advance(1s);
  record(Report{.pairBytesSent = 2000, .pairBytesReceived = 900, .videoBytes = 15000000, .loss = 0.1});
  dispatcher.advance(60s);
  EXPECT_EQ(linesSince(from, "link: stats "),
            (std::vector<std::string>{
                "info link: stats 1.0 Mbit/s, 30 fps, 0.0% lost, round trip 20 ms, 1920x1080, capture screencapturekit",
                "warn link: stats 1.0 Mbit/s, 30 fps, 10.0% lost, round trip 20 ms, 1920x1080, "
                "capture screencapturekit"}));

  // The running figure is the larger of the two; once the session ended
  // it is handed out once.
  std::optional<SessionUsage::Totals> usage;
  host->disconnectViewer();
  host->sessionUsage([&](const std::optional<SessionUsage::Totals>& t) { usage = t; });
  EXPECT_EQ(usage, (SessionUsage::Totals{3000, 700, "same-network"}));

  // A tick of an ended session writes nothing.
  dispatcher.advance(120s);
  EXPECT_EQ(linesSince(from, "link: stats ").size(), 2u);
}

TEST(LinkWatchCaptureWord, TheStreamReadsAsItsNameAndAnythingElseAsOlder) {
  EXPECT_EQ(LinkWatch::captureWord(ScreenCapturer::modeStream), "screencapturekit");
  EXPECT_EQ(LinkWatch::captureWord(ScreenCapturer::modeFallback), "older");
  EXPECT_EQ(LinkWatch::captureWord(""), "older");
}

TEST_F(HostLinkLines, AFailureBeforeSignInSaysWhyNoRouteWorkedWithinASecond) {
  supportHost();
  struct Case {
    const char* name;
    bool answers;           // the statistics answer at once
    const char* viewerKind; // the viewer's candidate
    std::optional<std::string> line;
    Duration dropAfter;
  } cases[] = {
      {"statistics in time", true, viewerHost,
       "warn link: failed after 2.5 s: no route worked (this computer offered host; the other side offered host; "
       "5 checks sent, 0 answered)",
       0s},
      {"statistics too late", false, viewerHost,
       "warn link: failed after 2.5 s: no route worked (this computer offered host; the other side offered host)",
       1s},
      {"a relay offered", true, viewerRelay, std::nullopt, 0s},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string session = "s" + std::to_string(++n);
    join(fb(), session);
    localCandidate(hostCandidate);
    viewerCandidate(session, c.viewerKind);
    record(Report{.requestsSent = 5, .responsesReceived = 0, .pairState = std::string("failed")});
    webrtc.connection->holdStats(!c.answers);
    fb().clearSent();
    const size_t from = log.entries().size();
    dispatcher.advance(2500ms);
    // Keeps the connection, so that its held statistics can still answer.
    auto peer = inside(*host).viewer().peer;
    auto connection = webrtc.connection;
    events()->onConnectionState(PeerConnectionState::failed);
    dispatcher.runUntilIdle();
    if (c.dropAfter > 0s) {
      EXPECT_EQ(said(fb()), std::vector<std::string>{}) << c.name;
      dispatcher.advance(c.dropAfter);
    }
    EXPECT_EQ(said(fb()), std::vector<std::string>{"drop-viewer"}) << c.name;
    EXPECT_EQ(lastEndReason(), "peer connection failed") << c.name;
    // Statistics that come after the line change nothing.
    connection->answerHeldStats();
    dispatcher.advance(2s);
    EXPECT_EQ(linesSince(from, "link: failed"), c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(said(fb()), std::vector<std::string>{"drop-viewer"}) << c.name;
  }
}

TEST(RelayNoteTest, TheNoteIsWrittenWhenItChangesAndTheBaseListStandsInForNoServers) {
  LogCapture log;
  RelayNote note;
  const std::vector<IceServerConfig> base{IceServerConfig({"stun:base.example:3478"}, std::nullopt, std::nullopt)};
  const std::vector<IceServerConfig> relay{IceServerConfig({"turn:relay.example:3478"}, "u", "c")};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(note.note(RelayServers::Result{{}, false, "no-relay"}, base), base);
  EXPECT_EQ(note.last(), "not available (no-relay)");
  EXPECT_EQ(note.note(RelayServers::Result{relay, true, "fetched"}, base), relay);
  EXPECT_EQ(note.note(RelayServers::Result{relay, true, "cached"}, base), relay);
  EXPECT_EQ(note.note(RelayServers::Result{{}, false, "timeout"}, base), base);
  std::vector<std::string> lines;
  for (const auto& e : log.entries()) lines.push_back(e.level + " " + e.line);
  EXPECT_EQ(lines, (std::vector<std::string>{"warn relay: not available (no-relay)", "info relay: available",
                                             "warn relay: not available (timeout)"}));
}

// ---- the step over its own fakes ----

// The host as the link lines see it: one current session at a time, and
// the running usage figures it was told.
class FakeLinkRoad final : public LinkWatch::Road {
 public:
  explicit FakeLinkRoad(Executor& main) : session(ViewerSession::make(main)) {}
  ViewerSession& current() override { return *session; }
  void noteRunningUsage(const std::optional<SessionUsage::Totals>& totals) override { usage.push_back(totals); }

  // Ends the current session; a blank one takes its place.
  void next() {
    session->markEnded();
    session = ViewerSession::next(*session);
  }

  std::shared_ptr<ViewerSession> session;
  std::vector<std::optional<SessionUsage::Totals>> usage;
};

class LinkWatchSteps : public ::testing::Test {
 protected:
  // A new session with its peer, as the session's start leaves it.
  ViewerSession& startPeer() {
    road->next();
    road->current().peer = PeerSession::create(dispatcher, webrtc, {}, dispatcher.main(), {});
    return road->current();
  }
  void record(const Report& report) { webrtc.connection->setStats(report.entries()); }
  int statsRequests() const {
    std::lock_guard lock(webrtc.record->mutex);
    return webrtc.record->statsRequests;
  }
  std::vector<std::string> linesSince(size_t from, const std::string& prefix) const {
    std::vector<std::string> out;
    auto entries = log.entries();
    for (size_t i = from; i < entries.size(); ++i)
      if (entries[i].line.rfind(prefix, 0) == 0) out.push_back(entries[i].level + " " + entries[i].line);
    return out;
  }

  VirtualDispatcher dispatcher;
  FakeCapturePlatform capture;
  FakePeerConnectionFactory webrtc;
  LogCapture log;
  std::shared_ptr<ScreenCapturer> capturer = ScreenCapturer::make(dispatcher, capture.platform);
  std::shared_ptr<FakeLinkRoad> road = std::make_shared<FakeLinkRoad>(dispatcher.main());
  std::shared_ptr<LinkWatch> watch =
      std::make_shared<LinkWatch>(dispatcher, *capturer, std::weak_ptr<LinkWatch::Road>(road));
};

TEST_F(LinkWatchSteps, TheRouteIsWrittenOnceWhenAPairIsSelectedWithinThreeRetries) {
  // The pair shows up in the snapshot of this attempt (none: never).
  for (std::optional<int> shows : {std::optional<int>(0), std::optional<int>(1), std::optional<int>(3),
                                   std::optional<int>()}) {
    const std::string name = shows ? "attempt " + std::to_string(*shows) : "never";
    const size_t from = log.entries().size();
    startPeer();
    record(Report{.pair = shows == 0});
    watch->logLinkRoute(road->session, 0);
    dispatcher.runUntilIdle();
    for (int attempt = 1; attempt <= 5; ++attempt) {
      if (shows == attempt) record(Report{});
      dispatcher.advance(1s);
    }
    const auto expected = shows ? std::vector<std::string>{std::string("info ") + sameNetworkRoute}
                                : std::vector<std::string>{};
    EXPECT_EQ(linesSince(from, "link: using"), expected) << name;
    EXPECT_EQ(statsRequests(), shows ? *shows + 1 : 4) << name;
    EXPECT_EQ(road->current().linkRouteLogged, shows.has_value()) << name;
  }
  // Asked again once written: no second line, not even a question.
  const size_t from = log.entries().size();
  const int asked = statsRequests();
  road->current().linkRouteLogged = true;
  watch->logLinkRoute(road->session, 0);
  dispatcher.advance(5s);
  EXPECT_EQ(linesSince(from, "link: using"), std::vector<std::string>{});
  EXPECT_EQ(statsRequests(), asked + 1);
}

TEST_F(LinkWatchSteps, ASessionEndingDuringTheRetriesOrWithoutAPeerGetsNoRouteLine) {
  startPeer();
  record(Report{.pair = false});
  watch->logLinkRoute(road->session, 0);
  dispatcher.advance(500ms);
  record(Report{});
  road->next();
  dispatcher.advance(5s);
  EXPECT_FALSE(log.contains("link: using"));
  EXPECT_EQ(statsRequests(), 1);

  // Ended while its snapshot was on its way (the test keeps the ended
  // session to look at it).
  startPeer();
  const std::shared_ptr<ViewerSession> ended = road->session;
  watch->logLinkRoute(ended, 0);
  road->next();
  dispatcher.runUntilIdle();
  EXPECT_FALSE(ended->linkRouteLogged);
  EXPECT_FALSE(log.contains("link: using"));

  // A session without a peer asks nothing.
  road->next();
  const int asked = statsRequests();
  watch->logLinkRoute(road->session, 0);
  dispatcher.advance(5s);
  EXPECT_EQ(statsRequests(), asked);
}

TEST_F(LinkWatchSteps, TheAddressesAreWrittenOnceAfterTheRoute) {
  auto& v = startPeer();
  v.addrLocal.add(hostCandidate);
  v.addrLocal.add(srflxCandidate);
  v.addrRemote.add(viewerHost);
  v.addrRemote.add(viewerSrflx);
  const size_t from = log.entries().size();
  record(Report{.local = "srflx", .remote = "srflx"});
  watch->logLinkRoute(road->session, 0);
  dispatcher.runUntilIdle();
  watch->logLinkAddresses();  // as the session's end does
  EXPECT_EQ(linesSince(from, "link: "),
            (std::vector<std::string>{"info link: using a direct route over the internet (srflx, udp)",
                                      "info link: public address of this computer 203.0.113.7",
                                      "info link: public address of the other end 198.51.100.9"}));
  EXPECT_TRUE(v.addrLogged);

  // A session whose ends have no public address marks nothing: the end
  // writes nothing either.
  auto& w = startPeer();
  w.addrLocal.add(hostCandidate);
  const size_t from2 = log.entries().size();
  record(Report{});
  watch->logLinkRoute(road->session, 0);
  dispatcher.runUntilIdle();
  watch->logLinkAddresses();
  EXPECT_EQ(linesSince(from2, "link: "), std::vector<std::string>{std::string("info ") + sameNetworkRoute});
  EXPECT_FALSE(w.addrLogged);
  // One end is enough.
  w.addrRemote.add(viewerSrflx);
  watch->logLinkAddresses();
  EXPECT_EQ(linesSince(from2, "link: public"),
            std::vector<std::string>{"info link: public address of the other end 198.51.100.9"});
}

TEST_F(LinkWatchSteps, EachTickWritesTheStatisticsLineWarnsOnABadLinkAndNotesTheRunningUsage) {
  auto& v = startPeer();
  v.linkRate.emplace(Date::now(dispatcher.wallClock()).secondsSince1970);  // as the link's start does
  record(Report{.pairBytesSent = 1000, .pairBytesReceived = 500});
  const size_t from = log.entries().size();
  dispatcher.advance(60s);
  record(Report{.pairBytesSent = 3000, .pairBytesReceived = 700, .videoBytes = 7500000, .loss = 0.0});
  watch->statsTick(road->session);
  dispatcher.runUntilIdle();
  dispatcher.advance(60s);
  record(Report{.pairBytesSent = 2000, .pairBytesReceived = 900, .videoBytes = 15000000, .loss = 0.1});
  watch->statsTick(road->session);
  dispatcher.runUntilIdle();
  EXPECT_EQ(linesSince(from, "link: stats "),
            (std::vector<std::string>{
                "info link: stats 1.0 Mbit/s, 30 fps, 0.0% lost, round trip 20 ms, 1920x1080, capture screencapturekit",
                "warn link: stats 1.0 Mbit/s, 30 fps, 10.0% lost, round trip 20 ms, 1920x1080, "
                "capture screencapturekit"}));
  EXPECT_EQ(road->usage, (std::vector<std::optional<SessionUsage::Totals>>{
                             SessionUsage::Totals{3000, 700, "same-network"},
                             SessionUsage::Totals{2000, 900, "same-network"}}));

  // A tick whose answer comes after its session ended, and a tick of an
  // ended session, write and note nothing.
  dispatcher.advance(60s);
  watch->statsTick(road->session);
  road->next();
  dispatcher.runUntilIdle();
  auto ended = std::weak_ptr<ViewerSession>(road->session);
  road->next();
  watch->statsTick(ended);
  dispatcher.advance(120s);
  EXPECT_EQ(linesSince(from, "link: stats ").size(), 2u);
  EXPECT_EQ(road->usage.size(), 2u);
}

TEST_F(LinkWatchSteps, TheFirstTickOfASessionStartsItsRateThere) {
  startPeer();
  record(Report{.pairBytesSent = 3000, .pairBytesReceived = 700, .videoBytes = 7500000, .loss = 0.0});
  watch->statsTick(road->session);
  dispatcher.runUntilIdle();
  EXPECT_TRUE(road->current().linkRate);
  EXPECT_EQ(road->usage.size(), 1u);
}

TEST_F(LinkWatchSteps, AFailureSaysWhyNoRouteWorkedWithinASecondAndLetsGoOnce) {
  struct Case {
    const char* name;
    bool peer;
    bool answers;            // the statistics answer at once
    const char* viewerKind;  // the viewer's candidate kind
    std::optional<std::string> line;
    Duration doneAfter;
  } cases[] = {
      {"statistics in time", true, true, "host",
       "warn link: failed after 2.5 s: no route worked (this computer offered host; the other side offered host; "
       "5 checks sent, 0 answered)",
       0s},
      {"statistics too late", true, false, "host",
       "warn link: failed after 2.5 s: no route worked (this computer offered host; the other side offered host)",
       1s},
      {"no peer", false, true, "host",
       "warn link: failed after 2.5 s: no route worked (this computer offered host; the other side offered host)",
       0s},
      {"a relay offered", true, true, "relay", std::nullopt, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& v = startPeer();
    // The test keeps the peer (and its connection, which it drives) when
    // the session has none.
    const std::shared_ptr<PeerSession> kept = v.peer;
    if (!c.peer) v.peer = nullptr;
    v.iceLocal.insert("host");
    v.iceRemote.insert(c.viewerKind);
    record(Report{.requestsSent = 5, .responsesReceived = 0, .pairState = std::string("failed")});
    webrtc.connection->holdStats(!c.answers);
    auto connection = webrtc.connection;
    dispatcher.advance(2500ms);
    const size_t from = log.entries().size();
    int done = 0;
    watch->logLinkFailure([&] { ++done; });
    dispatcher.runUntilIdle();
    if (c.doneAfter > 0s) {
      EXPECT_EQ(done, 0);
      dispatcher.advance(c.doneAfter);
    }
    EXPECT_EQ(done, 1);
    // Statistics that come after the line change nothing.
    connection->answerHeldStats();
    dispatcher.advance(2s);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(linesSince(from, "link: failed"), c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
  }
}

TEST_F(LinkWatchSteps, WithoutAHostNothingIsAskedAndAFailureIsLetGoAtOnce) {
  startPeer();
  auto session = road->session;
  road.reset();
  int done = 0;
  watch->logLinkFailure([&] { ++done; });
  EXPECT_EQ(done, 1);
  watch->logLinkRoute(session, 0);
  watch->statsTick(session);
  watch->logLinkAddresses();
  dispatcher.advance(5s);
  EXPECT_EQ(statsRequests(), 0);
}

}  // namespace
