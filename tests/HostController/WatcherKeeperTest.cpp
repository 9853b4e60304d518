// The watcher keeper over its own fakes, in virtual time: admission and its
// limit, names, the checks of a watcher's answer, the watch code,
// deadlines, what sign-in sends, a watcher's input and requests for
// control, and the end of watchers.
#include <atomic>
#include <thread>

#include "HostController/WatcherKeeperFixture.h"
#include "TessalyCore/Security/SignInLog.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;
using Refusal = SignInLog::Refusal;

namespace {

class Keeper : public WatcherKeeperFixture {
 protected:
  bool warned(const std::string& line) const {
    for (const auto& e : log.entries())
      if (e.line == line && e.level != "info") return true;
    return false;
  }
  std::string openWatchCode() {
    watchCode = WatchCode(TempPassword::generate(), temp->now());
    return watchCode->value;
  }
  static std::string wrong(const std::string& code) { return code == "000000" ? "111111" : "000000"; }
  size_t injected() { return poster->take().size(); }
  size_t signedIn() const {
    return std::count_if(watchers.begin(), watchers.end(), [](const auto& w) { return w.second->gate.load(); });
  }
};

const std::vector<std::string> refusedWith(const std::string& notice) {
  return {"offer", "notice:" + notice, "drop-viewer"};
}

TEST_F(Keeper, AtMostTwentyViewersCountingThoseStillSigningIn) {
  primaryIn();
  for (int i = 1; i <= 18; ++i) watcherIn("w" + std::to_string(i));
  ASSERT_TRUE(joinWatcher("signing-in"));
  EXPECT_EQ(signedIn(), 18u) << "the one signing in is not signed in yet";

  const int peers = webrtc.made;
  EXPECT_FALSE(joinWatcher("late"));
  EXPECT_EQ(saidTo("late"), (std::vector<std::string>{"error:busy", "drop-viewer"}));
  EXPECT_FALSE(watcher("late"));
  EXPECT_EQ(webrtc.made, peers);

  leave("w7");
  ASSERT_TRUE(joinWatcher("next"));
  EXPECT_EQ(saidTo("next"), std::vector<std::string>{"offer"});
  EXPECT_EQ(offerTo("next")->pairing, false);
  EXPECT_EQ(offerTo("next")->nonce->size(), 22u);
}

TEST_F(Keeper, WithoutWebRTCAJoinIsDropped) {
  primaryIn();
  auto bare = WatcherKeeper::make(
      {.dispatcher = dispatcher, .peerConnections = nullptr, .inputTrusted = nullptr,
       .screens = capture.platform->displays, .channels = channels, .watchers = watchers, .watchCode = watchCode,
       .temp = *temp, .pairing = pairing, .deviceId = deviceId, .ownerKey = ownerKey, .sinks = sinks,
       .heldFrame = heldFrame, .pointerTracker = tracker, .pointerFeed = feed, .displays = displays},
      road);
  SignalMessage joined("viewer-joined");
  joined.session = "w1";
  bare->startWatcher(joined, channels.first(Channel::Kind::firebase));
  EXPECT_EQ(saidTo("w1"), std::vector<std::string>{"drop-viewer"});
  EXPECT_TRUE(watchers.empty());
}

TEST_F(Keeper, NamesCountEveryWatcherEverAdmitted) {
  primaryIn();
  ASSERT_TRUE(joinWatcher("a"));
  EXPECT_EQ(watcher("a")->name, "Viewer 2");
  leave("a");
  ASSERT_TRUE(joinWatcher("b"));
  EXPECT_EQ(watcher("b")->name, "Viewer 3");
  ASSERT_TRUE(joinWatcher("c", std::string("google.com"), std::string("ann@example.com")));
  EXPECT_EQ(watcher("c")->name, "ann@example.com");
  ASSERT_TRUE(joinWatcher("d"));
  EXPECT_EQ(watcher("d")->name, "Viewer 5");
  EXPECT_EQ(keeper->watcherCounter(), 4u);
}

TEST_F(Keeper, CandidatesFoundBeforeTheOfferWentOutFollowIt) {
  const char* early = "candidate:1 1 udp 2122260223 192.168.1.10 50000 typ host generation 0";
  const char* late = "candidate:2 1 udp 1686052607 203.0.113.7 50001 typ srflx raddr 192.168.1.10 rport 50000 generation 0";
  primaryIn();
  SignalMessage joined("viewer-joined");
  joined.session = "w1";
  joined.provider = "google.com";
  // The connection finds a candidate while the offer is still on its way
  // through the peer session's queue.
  keeper->startWatcher(joined, channels.first(Channel::Kind::firebase));
  auto events = webrtc.connection->observer();
  ASSERT_TRUE(events);
  events->onIceCandidate(IceCandidate{early, std::string("0"), 0, std::nullopt});
  dispatcher.runUntilIdle();
  events->onIceCandidate(IceCandidate{late, std::string("0"), 0, std::nullopt});
  dispatcher.runUntilIdle();

  EXPECT_EQ(saidTo("w1"), (std::vector<std::string>{"offer", "ice", "ice"}));
  std::vector<std::string> candidates;
  for (const auto& m : firebase->sentOf("ice"))
    if (m.session == "w1") candidates.push_back(m.candidate.value_or(""));
  EXPECT_EQ(candidates, (std::vector<std::string>{early, late}));
  EXPECT_TRUE(watcher("w1")->heldCandidates.empty());
}

TEST_F(Keeper, AnswersOutOfTurnOrOfAnotherKindEndTheWatcherBeforeAnyCheck) {
  primaryIn();
  auto device = pairing->addDevice("Laptop", Date{1.7e9});
  struct Case {
    const char* name;
    std::function<void(const std::string&)> answerWith;
  };
  const Case cases[] = {
      {"a paired device", [&](const std::string& s) { play(answer(*offerTo(s), "device", device.key, device.id)); }},
      {"a pairing code", [&](const std::string& s) { play(answer(*offerTo(s), "pair", Bytes(32, 1))); }},
      {"no sdp", [&](const std::string& s) {
         auto a = ownerAnswer(s);
         a.sdp.reset();
         play(a);
       }},
      {"a second answer", [&](const std::string& s) {
         play(ownerAnswer(s));
         EXPECT_TRUE(watcher(s)->accepted);
         play(ownerAnswer(s));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string s = "w" + std::to_string(++n);
    ASSERT_TRUE(joinWatcher(s, std::string("google.com")));
    const size_t rosters = road->count("broadcastRoster");
    c.answerWith(s);
    EXPECT_EQ(saidTo(s), refusedWith("auth-failed"));
    EXPECT_EQ(lastWatcherEnd(), "unexpected or malformed answer");
    EXPECT_FALSE(watcher(s));
    EXPECT_TRUE(records[s]->closed);
    EXPECT_TRUE(road->session->gate.value()) << "the primary viewer stays";
    EXPECT_EQ(road->count("broadcastRoster"), rosters) << "a watcher that never signed in changes no roster";
  }
}

TEST_F(Keeper, TheWatchCodeLetsInOnlyWhileItIsUsable) {
  primaryIn();
  const std::string code = openWatchCode();
  struct Case {
    const char* name;
    std::function<void()> setUp;
    bool in;
  };
  const Case cases[] = {
      {"usable", [] {}, true},
      {"switched off", [&] { watchCode->switchOff(); }, false},
      {"expired", [&] { watchCode->expires = temp->now(); }, false},
      {"none", [&] { watchCode.reset(); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string s = "w" + std::to_string(++n);
    ASSERT_TRUE(joinWatcher(s));
    c.setUp();
    play(codeAnswer(s, code));
    if (c.in) {
      EXPECT_EQ(saidTo(s), std::vector<std::string>{"offer"});
      ASSERT_TRUE(watcher(s));
      EXPECT_TRUE(watcher(s)->accepted->isGuest);
      EXPECT_EQ(records[s]->remoteDescriptions.size(), 1u);
    } else {
      EXPECT_EQ(saidTo(s), refusedWith("guest-closed"));
      EXPECT_EQ(lastWatcherEnd(), "handshake rejected: guestClosed");
      EXPECT_TRUE(warned(SignInLog::refused(Refusal::of(Refusal::Kind::outOfDate), "")));
    }
    watchCode = WatchCode(code, temp->now());
  }
}

TEST_F(Keeper, TheTenthWrongCodeSwitchesTheCodeOffAndTellsEveryone) {
  primaryIn();
  const std::string code = openWatchCode();
  ASSERT_TRUE(joinWatcher("w1"));
  play(codeAnswer("w1", wrong(code)));
  EXPECT_TRUE(warned(SignInLog::refused(Refusal::wrongTemporaryPassword(1, 10), "")));
  EXPECT_EQ(watchCode->failures, 1);
  EXPECT_EQ(temp->password().failures, 0) << "the temporary password is not charged";

  watchCode->failures = 9;
  ASSERT_TRUE(joinWatcher("w2"));
  const auto wrongAnswer = codeAnswer("w2", wrong(code));
  firebase->clearSent();
  announcements.clear();
  road->calls.clear();
  play(wrongAnswer);
  EXPECT_TRUE(warned(SignInLog::refused(Refusal::wrongTemporaryPassword(10, 10), "")));
  EXPECT_TRUE(watchCode->isOff);
  EXPECT_EQ(saidTo("w2"), (std::vector<std::string>{"notice:auth-failed", "drop-viewer"}));
  EXPECT_EQ(lastWatcherEnd(), "handshake rejected: badProof");
  EXPECT_EQ(announcements.size(), 1u) << "guest access is announced again";
  EXPECT_EQ(road->count("broadcastRoster"), 1u) << "the roster no longer offers the code";

  ASSERT_TRUE(joinWatcher("w3"));
  play(codeAnswer("w3", code));
  EXPECT_EQ(saidTo("w3"), refusedWith("guest-closed"));
}

TEST_F(Keeper, OwnerSignInRestsOnTheWatchersOwnRecordAndNeverLogsIn) {
  primaryIn();
  struct Case {
    const char* name;
    std::optional<std::string> provider;
    bool requirePassword;
    const char* notice;
    const char* reason;
  };
  const Case cases[] = {
      {"an anonymous record", std::string("anonymous"), false, "auth-failed", "handshake rejected: ownerNotAllowed"},
      {"no provider", std::nullopt, false, "auth-failed", "handshake rejected: ownerNotAllowed"},
      {"a password required", std::string("google.com"), true, "watch-locked", "a password is required"},
  };
  pairing->setPassword("hunter22");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pairing->setRequirePassword(c.requirePassword);
    const std::string s = "w" + std::to_string(++n);
    ASSERT_TRUE(joinWatcher(s, c.provider));
    play(ownerAnswer(s));
    EXPECT_EQ(saidTo(s), refusedWith(c.notice));
    EXPECT_EQ(lastWatcherEnd(), c.reason);
  }
  EXPECT_TRUE(warned(SignInLog::refused(Refusal::of(Refusal::Kind::googleNotAllowed), "")));
}

TEST_F(Keeper, DeadlinesEndAWatcherThatDoesNotAnswerOrSignIn) {
  primaryIn();
  ASSERT_TRUE(joinWatcher("silent"));
  dispatcher.advance(7900ms);
  EXPECT_TRUE(watcher("silent"));
  dispatcher.advance(200ms);
  EXPECT_EQ(saidTo("silent"), refusedWith("auth-failed"));
  EXPECT_EQ(lastWatcherEnd(), "no answer in time");

  ASSERT_TRUE(joinWatcher("no-channel", std::string("google.com")));
  play(ownerAnswer("no-channel"));
  dispatcher.advance(39900ms);
  EXPECT_TRUE(watcher("no-channel"));
  dispatcher.advance(200ms);
  EXPECT_EQ(saidTo("no-channel"), refusedWith("auth-failed"));
  EXPECT_EQ(lastWatcherEnd(), "sign-in not completed in time");

  ASSERT_TRUE(joinWatcher("orphan", std::string("google.com")));
  play(ownerAnswer("orphan"));
  primaryLeaves();
  openWatcherControl("orphan");
  EXPECT_TRUE(sentOn(records["orphan"]).empty()) << "no challenge without a signed-in primary viewer";
  EXPECT_FALSE(watcher("orphan")->gate.load());
  dispatcher.advance(40s);
  EXPECT_EQ(saidTo("orphan"), refusedWith("auth-failed"));
  EXPECT_EQ(lastWatcherEnd(), "sign-in not completed in time");
}

TEST_F(Keeper, SignInSendsChallengeHelloAndPointerThenAsksForTheRoster) {
  pointer->point = Point{500, 400};
  pointer->image = CursorImage{8, 8, 1, 1, std::vector<uint32_t>(64, 0xff000000)};
  tracker.start();
  dispatcher.advance(100ms);  // the pointer tracker has looked
  ASSERT_TRUE(tracker.shape());
  primaryIn();

  for (bool trust : {true, false}) {
    SCOPED_TRACE(trust ? "input allowed" : "input not allowed");
    trusted = trust;
    road->inVideo = trust;
    const std::string s = trust ? "w1" : "w2";
    const int64_t sequence = feed.sequence();
    road->calls.clear();
    watcherIn(s);
    auto record = records[s];
    EXPECT_EQ(typesOn(record), (std::vector<std::string>{"challenge", "hello", "pointer-video", "pointer-shape"}));
    auto sent = sentOn(record);
    EXPECT_EQ(sent[0]["proof"],
              AuthProof::compute(ownerKey, AuthProof::Role::host, context(*offerTo(s), AuthProof::Mode::owner)));
    EXPECT_EQ(sent[0]["password"], false);
    EXPECT_EQ(sent[1]["role"], "watcher");
    EXPECT_EQ(sent[1]["control"], false);
    EXPECT_EQ(sent[1]["caps"], trust ? json::parse(R"(["video","mouse","keyboard","pointer"])").value()
                                     : json::parse(R"(["video","pointer"])").value());
    EXPECT_EQ(sent[1]["displays"].size(), displays.size());
    EXPECT_EQ(sent[2]["on"], trust) << "the pointer reckoning made after the watcher came";
    auto positions = sentOn(record, "pointer");
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0]["t"], "pointer-pos");
    EXPECT_EQ(positions[0]["n"], sequence + 1);
    EXPECT_EQ(feed.sequence(), sequence + 1);
    EXPECT_TRUE(record->sender("screen")->enabled());
    EXPECT_TRUE(sinks.contains(watcher(s)->peer));
    EXPECT_EQ(road->calls, (std::vector<std::string>{"updatePointerInVideo", "broadcastRoster"}));
  }
  EXPECT_TRUE(log.contains("a viewer joined to watch"));
}

TEST_F(Keeper, AWatchersInputReachesTheDesktopOnlyWhileItHoldsControl) {
  primaryIn();
  watcherIn("w1");
  auto w1 = records["w1"];
  const std::string move = R"({"t":"move","x":0.5,"y":0.5})";
  const std::string button = R"({"t":"btn","b":0,"down":true,"x":0.5,"y":0.5})";
  frame(w1, move);
  frame(w1, move, "pointer");
  EXPECT_EQ(injected(), 0u) << "not in control";

  road->session->controllerToken.setValue(ControlHolder::watcher("w1"));
  struct Case {
    const char* name;
    const std::string& text;
    const char* label;
    bool trust;
    bool injects;
  };
  const Case cases[] = {
      {"move on control", move, "control", true, true},
      {"move on pointer", move, "pointer", true, true},
      {"button on control", button, "control", true, true},
      {"button on pointer", button, "pointer", true, false},
      {"move without permission", move, "control", false, false},
      {"move on pointer without permission", move, "pointer", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trusted = c.trust;
    frame(w1, c.text, c.label);
    EXPECT_EQ(injected() > 0, c.injects);
  }
}

TEST_F(Keeper, RequestsForControlReachThePrimaryViewerAtMostOnceInFiveSeconds) {
  primaryIn();
  watcherIn("w1");
  frame(records["w1"], R"({"t":"ctl-ask"})");
  frame(records["w1"], R"({"t":"ctl-ask"})");
  ASSERT_EQ(countOf(primary, "ctl-asked"), 1u);
  auto asked = sentOn(primary).back();
  EXPECT_EQ(asked["id"], "w1");
  EXPECT_EQ(asked["name"], "Viewer 2");
  dispatcher.advance(5s);
  frame(records["w1"], R"({"t":"ctl-ask"})");
  EXPECT_EQ(countOf(primary, "ctl-asked"), 2u);

  ASSERT_TRUE(joinWatcher("pending"));
  frame(records["pending"], R"({"t":"ctl-ask"})");
  EXPECT_EQ(countOf(primary, "ctl-asked"), 2u) << "nothing before sign-in";
}

// A request handed to the main queue from the receiving thread finds its
// watcher ended: it is dropped, even while something still holds the
// watcher.
TEST_F(Keeper, ARequestThatArrivesAfterItsWatcherEndedDoesNothing) {
  primaryIn();
  watcherIn("w1");
  auto w = watcher("w1");
  records["w1"]->channel("control")->receive(R"({"t":"ctl-ask"})", false);
  keeper->endWatcher(w, "viewer left", false, std::nullopt);
  dispatcher.runUntilIdle();
  EXPECT_EQ(countOf(primary, "ctl-asked"), 0u);
}

TEST_F(Keeper, APointerChoiceWithoutOnCountsAsFalse) {
  primaryIn();
  watcherIn("w1");
  road->calls.clear();
  frame(records["w1"], R"({"t":"pointer-local","on":true})");
  EXPECT_EQ(watcher("w1")->drawsPointer, true);
  frame(records["w1"], R"({"t":"pointer-local"})");
  EXPECT_EQ(watcher("w1")->drawsPointer, false);
  EXPECT_EQ(road->calls, (std::vector<std::string>{"updatePointerInVideo", "updatePointerInVideo"}));
}

TEST_F(Keeper, AWatcherEndsOnceAndControlGoesBackToTheSignedInPrimaryViewer) {
  primaryIn();
  watcherIn("w1");
  auto w = watcher("w1");
  auto peer = w->peer;
  int deadlineRan = 0;
  w->deadlines.push_back(dispatcher.main().postAfter(8s, [&] { ++deadlineRan; }));
  road->session->controllerToken.setValue(ControlHolder::watcher("w1"));
  frame(records["w1"], R"({"t":"key","code":"KeyA","down":true})");
  ASSERT_FALSE(poster->keysDown().empty());
  firebase->clearSent();
  road->calls.clear();

  keeper->endWatcher(w, "timed out", true, std::string("auth-failed"));
  keeper->endWatcher(w, "timed out", true, std::string("auth-failed"));
  dispatcher.runUntilIdle();  // the release runs on the injector's queue
  EXPECT_EQ(saidTo("w1"), (std::vector<std::string>{"notice:auth-failed", "drop-viewer"}));
  EXPECT_TRUE(watchers.empty());
  EXPECT_TRUE(records["w1"]->closed);
  EXPECT_FALSE(sinks.contains(peer));
  EXPECT_EQ(road->session->controllerToken.value(), ControlHolder::primary());
  EXPECT_TRUE(poster->keysDown().empty()) << "what it held down is released";
  EXPECT_EQ(road->calls, (std::vector<std::string>{"releaseInput", "broadcastRoster", "updatePointerInVideo",
                                                   "stopCaptureIfNobodyWatches", "viewersChanged"}));
  EXPECT_EQ(lastWatcherEnd(), "timed out");
  dispatcher.advance(10s);
  EXPECT_EQ(deadlineRan, 0);
}

TEST_F(Keeper, EndingWatchersHandsControlToNobodyWithoutAPrimaryViewer) {
  primaryIn();
  watcherIn("w1");
  ASSERT_TRUE(joinWatcher("w2"));
  road->session->controllerToken.setValue(ControlHolder::watcher("w1"));
  primaryLeaves();
  road->session->controllerToken.setValue(ControlHolder::watcher("w1"));  // the gate outlives the session
  road->calls.clear();
  leave("w1");
  EXPECT_EQ(road->session->controllerToken.value(), ControlHolder::none()) << "nobody without a primary viewer";
  road->calls.clear();
  leave("w2");
  EXPECT_EQ(road->calls, (std::vector<std::string>{"stopCaptureIfNobodyWatches", "viewersChanged"}))
      << "one that never signed in changes no roster and no pointer";
}

TEST_F(Keeper, EndingEveryWatcherDropsEachWhenAsked) {
  primaryIn();
  watcherIn("w1");
  ASSERT_TRUE(joinWatcher("w2"));
  firebase->clearSent();
  keeper->endAll("disconnected from the menu", true);
  EXPECT_EQ(saidTo("w1"), std::vector<std::string>{"drop-viewer"});
  EXPECT_EQ(saidTo("w2"), std::vector<std::string>{"drop-viewer"});
  EXPECT_TRUE(watchers.empty());
  EXPECT_TRUE(records["w1"]->closed);
  EXPECT_TRUE(records["w2"]->closed);

  watcherIn("w3");
  firebase->clearSent();
  keeper->endAll("relay connection lost", false);
  EXPECT_TRUE(firebase->sent.empty());
  EXPECT_EQ(lastWatcherEnd(), "relay connection lost");
}

// Delayed work of a watcher does nothing once the host's road is gone.
TEST_F(Keeper, NothingHappensOnceTheRoadIsGone) {
  primaryIn();
  ASSERT_TRUE(joinWatcher("w1"));
  const size_t sent = firebase->sent.size();
  road.reset();
  dispatcher.advance(60s);
  EXPECT_EQ(firebase->sent.size(), sent);
  EXPECT_EQ(lastWatcherEnd(), "");
}

// The frame handlers of a watcher's peer session read its gate wherever
// the session delivers them; sign-in writes it on the main queue.
TEST_F(Keeper, TheGateIsSafeToReadFromAnotherThreadDuringSignIn) {
  primaryIn();
  ASSERT_TRUE(joinWatcher("w1", std::string("google.com")));
  play(ownerAnswer("w1"));
  auto w = watcher("w1");
  std::atomic<bool> stop{false};
  std::atomic<int> seenOpen{0};
  std::thread reader([&] {
    while (!stop.load())
      if (w->gate.load()) seenOpen.fetch_add(1);
  });
  openWatcherControl("w1");
  stop.store(true);
  reader.join();
  EXPECT_TRUE(w->gate.load());
}

// The gates the main queue writes are references into the holders the frame
// handlers keep. A reference declared before its holder would be bound to
// whatever the new object's memory held (the compiler does not warn): sign-in
// would then write somewhere else, and the roster and the handlers would read
// stale memory.
TEST_F(Keeper, TheGatesTheMainQueueWritesAreTheHoldersTheFrameHandlersRead) {
  for (int round = 0; round < 8; ++round) {
    auto w = std::make_shared<Watcher>("w" + std::to_string(round), round, std::nullopt, std::nullopt, "W",
                                       SessionSource(), dispatcher.now());
    ASSERT_EQ(&w->gate, w->signedIn.get());
    w->gate = true;
    EXPECT_TRUE(w->signedIn->load());

    auto v = ViewerSession::make(dispatcher.main());
    ASSERT_EQ(&v->gate, &v->inputGate->signedIn);
    ASSERT_EQ(&v->restricted, &v->inputGate->restricted);
    ASSERT_EQ(&v->soundOn, &v->inputGate->soundOn);
    ASSERT_EQ(&v->controllerToken, &v->inputGate->controllerToken);
  }
}

}  // namespace
