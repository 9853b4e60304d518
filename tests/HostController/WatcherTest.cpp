// Further viewers of a mac-mode session, run through the real session steps
// in virtual time: admission and its limit, names, the checks of a
// watcher's answer, the watch code, deadlines, what sign-in sends, a
// watcher's input and requests for control, and the end of watchers.
#include <atomic>
#include <thread>

#include "HostController/WatcherFixture.h"
#include "TessalyCore/Security/SignInLog.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;
using Refusal = SignInLog::Refusal;

namespace {

class Watchers : public WatcherFixture {
 protected:
  bool warned(const std::string& line) const {
    for (const auto& e : log.entries())
      if (e.line == line && e.level != "info") return true;
    return false;
  }
  // Opens the watch code from the primary viewer's side and answers it.
  std::string openWatchCode() {
    frame(primary, R"({"t":"ctl-invite","on":true})");
    EXPECT_TRUE(host->watchCode());
    return host->watchCode() ? host->watchCode()->value : std::string();
  }
  static std::string wrong(const std::string& code) { return code == "000000" ? "111111" : "000000"; }
  void leave(const std::string& session) {
    SignalMessage left("peer-left");
    left.session = session;
    play(fb(), left);
  }
  size_t injected() { return poster->take().size(); }
};

const std::vector<std::string> refusedWith(const std::string& notice) {
  return {"offer", "notice:" + notice, "drop-viewer"};
}

TEST_F(Watchers, AtMostTwentyViewersCountingThoseStillSigningIn) {
  primaryIn();
  for (int i = 1; i <= 18; ++i) watcherIn("w" + std::to_string(i));
  ASSERT_TRUE(joinWatcher("signing-in"));
  EXPECT_EQ(host->viewerCount(), 19) << "the one signing in is not counted as a viewer yet";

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

TEST_F(Watchers, NamesCountEveryWatcherEverAdmitted) {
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
}

TEST_F(Watchers, CandidatesFoundBeforeTheOfferWentOutFollowIt) {
  const char* early = "candidate:1 1 udp 2122260223 192.168.1.10 50000 typ host generation 0";
  const char* late = "candidate:2 1 udp 1686052607 203.0.113.7 50001 typ srflx raddr 192.168.1.10 rport 50000 generation 0";
  primaryIn();
  SignalMessage joined("viewer-joined");
  joined.session = "w1";
  joined.provider = "google.com";
  // The connection finds a candidate while the offer is still on its way
  // through the peer session's queue.
  fb().play(joined);
  auto events = webrtc.connection->observer();
  ASSERT_TRUE(events);
  events->onIceCandidate(IceCandidate{early, std::string("0"), 0, std::nullopt});
  dispatcher.runUntilIdle();
  events->onIceCandidate(IceCandidate{late, std::string("0"), 0, std::nullopt});
  dispatcher.runUntilIdle();

  EXPECT_EQ(saidTo("w1"), (std::vector<std::string>{"offer", "ice", "ice"}));
  std::vector<std::string> candidates;
  for (const auto& m : fb().sentOf("ice"))
    if (m.session == "w1") candidates.push_back(m.candidate.value_or(""));
  EXPECT_EQ(candidates, (std::vector<std::string>{early, late}));
  EXPECT_TRUE(watcher("w1")->heldCandidates.empty());
}

TEST_F(Watchers, AnswersOutOfTurnOrOfAnotherKindEndTheWatcherBeforeAnyCheck) {
  primaryIn();
  auto device = pairing->addDevice("Laptop", Date{1.7e9});
  struct Case {
    const char* name;
    std::function<void(const std::string&)> answerWith;
  };
  const Case cases[] = {
      {"a paired device", [&](const std::string& s) { play(fb(), answer(*offerTo(s), "device", device.key, macId, device.id)); }},
      {"a pairing code", [&](const std::string& s) { play(fb(), answer(*offerTo(s), "pair", Bytes(32, 1), macId)); }},
      {"no sdp", [&](const std::string& s) {
         auto a = ownerAnswer(s);
         a.sdp.reset();
         play(fb(), a);
       }},
      {"a second answer", [&](const std::string& s) {
         play(fb(), ownerAnswer(s));
         EXPECT_TRUE(watcher(s)->accepted);
         play(fb(), ownerAnswer(s));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string s = "w" + std::to_string(++n);
    ASSERT_TRUE(joinWatcher(s, std::string("google.com")));
    const size_t toPrimary = sentOn(primary).size();
    c.answerWith(s);
    EXPECT_EQ(saidTo(s), refusedWith("auth-failed"));
    EXPECT_EQ(lastWatcherEnd(), "unexpected or malformed answer");
    EXPECT_FALSE(watcher(s));
    EXPECT_TRUE(records[s]->closed);
    EXPECT_TRUE(host->viewer().gate.value()) << "the primary viewer stays";
    EXPECT_EQ(sentOn(primary).size(), toPrimary) << "a watcher that never signed in changes no roster";
  }
}

TEST_F(Watchers, TheWatchCodeLetsInOnlyWhileItIsUsable) {
  primaryIn();
  const std::string code = openWatchCode();
  struct Case {
    const char* name;
    std::function<void()> setUp;
    bool in;
  };
  const Case cases[] = {
      {"usable", [] {}, true},
      {"switched off", [&] { host->watchCode()->switchOff(); }, false},
      {"expired", [&] { host->watchCode()->expires = host->tempKeeper().now(); }, false},
      {"none", [&] { frame(primary, R"({"t":"ctl-invite","on":false})"); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string s = "w" + std::to_string(++n);
    ASSERT_TRUE(joinWatcher(s));
    c.setUp();
    play(fb(), codeAnswer(s, code));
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
    host->watchCode() = WatchCode(code, host->tempKeeper().now());
  }
}

TEST_F(Watchers, TheTenthWrongCodeSwitchesTheCodeOffAndTellsEveryone) {
  primaryIn();
  const std::string code = openWatchCode();
  ASSERT_TRUE(joinWatcher("w1"));
  play(fb(), codeAnswer("w1", wrong(code)));
  EXPECT_TRUE(warned(SignInLog::refused(Refusal::wrongTemporaryPassword(1, 10), "")));
  EXPECT_EQ(host->watchCode()->failures, 1);
  EXPECT_EQ(host->tempPassword().failures, 0) << "the temporary password is not charged";

  host->watchCode()->failures = 9;
  ASSERT_TRUE(joinWatcher("w2"));
  const auto wrongAnswer = codeAnswer("w2", wrong(code));
  fb().clearSent();
  const size_t rosters = countOf(primary, "roster");
  play(fb(), wrongAnswer);
  EXPECT_TRUE(warned(SignInLog::refused(Refusal::wrongTemporaryPassword(10, 10), "")));
  EXPECT_TRUE(host->watchCode()->isOff);
  EXPECT_EQ(saidTo("w2"), (std::vector<std::string>{"notice:auth-failed", "drop-viewer"}));
  EXPECT_EQ(lastWatcherEnd(), "handshake rejected: badProof");
  bool announced = false;
  for (const auto& m : fb().sent) announced |= !m.session && m.t.rfind("guest-", 0) == 0;
  EXPECT_TRUE(announced) << "guest access is announced again";
  ASSERT_EQ(countOf(primary, "roster"), rosters + 1);
  EXPECT_FALSE(sentOn(primary).back().contains("invite")) << "the roster no longer offers the code";

  ASSERT_TRUE(joinWatcher("w3"));
  play(fb(), codeAnswer("w3", code));
  EXPECT_EQ(saidTo("w3"), refusedWith("guest-closed"));
}

TEST_F(Watchers, OwnerSignInRestsOnTheWatchersOwnRecordAndNeverLogsIn) {
  primaryIn();  // the primary viewer is the owner, signed in with Google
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
    play(fb(), ownerAnswer(s));
    EXPECT_EQ(saidTo(s), refusedWith(c.notice));
    EXPECT_EQ(lastWatcherEnd(), c.reason);
  }
  EXPECT_TRUE(warned(SignInLog::refused(Refusal::of(Refusal::Kind::googleNotAllowed), "")));
}

TEST_F(Watchers, DeadlinesEndAWatcherThatDoesNotAnswerOrSignIn) {
  primaryIn();
  ASSERT_TRUE(joinWatcher("silent"));
  dispatcher.advance(7900ms);
  EXPECT_TRUE(watcher("silent"));
  dispatcher.advance(200ms);
  EXPECT_EQ(saidTo("silent"), refusedWith("auth-failed"));
  EXPECT_EQ(lastWatcherEnd(), "no answer in time");

  ASSERT_TRUE(joinWatcher("no-channel", std::string("google.com")));
  play(fb(), ownerAnswer("no-channel"));
  dispatcher.advance(39900ms);
  EXPECT_TRUE(watcher("no-channel"));
  dispatcher.advance(200ms);
  EXPECT_EQ(saidTo("no-channel"), refusedWith("auth-failed"));
  EXPECT_EQ(lastWatcherEnd(), "sign-in not completed in time");

  ASSERT_TRUE(joinWatcher("orphan", std::string("google.com")));
  play(fb(), ownerAnswer("orphan"));
  leave("p1");
  openWatcherControl("orphan");
  EXPECT_TRUE(sentOn(records["orphan"]).empty()) << "no challenge without a signed-in primary viewer";
  EXPECT_FALSE(watcher("orphan")->gate.load());
  dispatcher.advance(40s);
  EXPECT_EQ(saidTo("orphan"), refusedWith("auth-failed"));
  EXPECT_EQ(lastWatcherEnd(), "sign-in not completed in time");
}

TEST_F(Watchers, SignInSendsChallengeHelloPointerAndRosterInOrder) {
  pointer->point = Point{500, 400};
  pointer->image = CursorImage{8, 8, 1, 1, std::vector<uint32_t>(64, 0xff000000)};
  primaryIn();
  dispatcher.advance(100ms);  // the pointer tracker has looked
  ASSERT_TRUE(host->pointerTracker().shape());

  for (bool trust : {true, false}) {
    SCOPED_TRACE(trust ? "input allowed" : "input not allowed");
    trusted = trust;
    const std::string s = trust ? "w1" : "w2";
    const int64_t sequence = host->pointerFeed().sequence();
    watcherIn(s);
    auto record = records[s];
    EXPECT_EQ(typesOn(record), (std::vector<std::string>{"challenge", "hello", "pointer-video", "pointer-shape", "roster"}));
    auto sent = sentOn(record);
    EXPECT_EQ(sent[0]["proof"], AuthProof::compute(host->ownerKey(), AuthProof::Role::host,
                                                   context(*offerTo(s), AuthProof::Mode::owner, macId)));
    EXPECT_EQ(sent[0]["password"], false);
    EXPECT_EQ(sent[1]["role"], "watcher");
    EXPECT_EQ(sent[1]["control"], false);
    EXPECT_EQ(sent[1]["caps"], trust ? json::parse(R"(["video","mouse","keyboard","pointer"])").value()
                                     : json::parse(R"(["video","pointer"])").value());
    EXPECT_EQ(sent[1]["displays"].size(), host->displays().size());
    EXPECT_EQ(sent[2]["on"], host->pointerInVideo());
    auto positions = sentOn(record, "pointer");
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0]["t"], "pointer-pos");
    EXPECT_EQ(positions[0]["n"], sequence + 1);
    EXPECT_EQ(host->pointerFeed().sequence(), sequence + 1);
    EXPECT_TRUE(record->sender("screen")->enabled());
    EXPECT_EQ(sent[4]["you"], s);
  }
  auto roster = sentOn(primary).back();
  EXPECT_EQ(roster["t"], "roster");
  EXPECT_EQ(roster["viewers"].size(), 3u);
  EXPECT_EQ(host->watcherNames(), (std::vector<std::string>{"Viewer 2", "Viewer 3"}));
  EXPECT_TRUE(log.contains("a viewer joined to watch"));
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
  ASSERT_EQ(host->viewer().controllerToken.value(), "w1");
  poster->take();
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
  trusted = true;
  frame(primary, move);
  EXPECT_EQ(injected(), 0u) << "the primary viewer does not hold control now";
}

TEST_F(Watchers, RequestsForControlReachThePrimaryViewerAtMostOnceInFiveSeconds) {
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

TEST_F(Watchers, APointerChoiceWithoutOnCountsAsFalse) {
  primaryIn();
  frame(primary, R"({"t":"pointer-local","on":true})");
  watcherIn("w1");
  frame(records["w1"], R"({"t":"pointer-local","on":true})");
  EXPECT_FALSE(host->pointerInVideo()) << "everyone draws the pointer";
  frame(records["w1"], R"({"t":"pointer-local"})");
  EXPECT_EQ(watcher("w1")->drawsPointer, false);
  EXPECT_TRUE(host->pointerInVideo());
}

TEST_F(Watchers, EndingAControllingWatcherHandsControlBack) {
  primaryIn();
  watcherIn("w1");
  watcherIn("w2");
  frame(primary, R"({"t":"ctl-grant","to":"w1"})");
  frame(records["w1"], R"({"t":"key","code":"KeyA","down":true})");
  EXPECT_FALSE(poster->keysDown().empty());
  leave("w1");
  EXPECT_EQ(host->viewer().controllerToken.value(), "admin");
  EXPECT_TRUE(poster->keysDown().empty()) << "what it held down is released";
  EXPECT_EQ(sentOn(primary).back()["controller"], "admin");

  frame(primary, R"({"t":"ctl-grant","to":"w2"})");
  leave("p1");
  leave("w2");
  EXPECT_EQ(host->viewer().controllerToken.value(), std::nullopt) << "nobody without a primary viewer";
}

TEST_F(Watchers, AWatcherEndsOnceAndTheMenuDisconnectDropsEachWatcher) {
  primaryIn();
  watcherIn("w1");
  watcherIn("w2");
  ASSERT_TRUE(joinWatcher("w3"));
  auto w1 = watcher("w1");
  host->endWatcher(w1, "removed by the person in charge", true, std::string("removed"));
  host->endWatcher(w1, "removed by the person in charge", true, std::string("removed"));
  EXPECT_EQ(saidTo("w1"), (std::vector<std::string>{"offer", "notice:removed", "drop-viewer"}));

  leave("p1");
  ASSERT_FALSE(host->viewer().peer);
  fb().clearSent();
  host->disconnectViewer();
  dispatcher.runUntilIdle();
  EXPECT_EQ(saidTo("w2"), std::vector<std::string>{"drop-viewer"});
  EXPECT_EQ(saidTo("w3"), std::vector<std::string>{"drop-viewer"});
  EXPECT_EQ(saidTo("p1"), std::vector<std::string>{}) << "the primary viewer had left";
  EXPECT_TRUE(host->watchers().empty());
  EXPECT_TRUE(records["w2"]->closed);
  EXPECT_FALSE(host->capturer().isCapturing()) << "nobody watches any more";
}

// The frame handlers of a watcher's peer session read its gate wherever
// the session delivers them; sign-in writes it on the main queue.
TEST_F(Watchers, TheGateIsSafeToReadFromAnotherThreadDuringSignIn) {
  primaryIn();
  ASSERT_TRUE(joinWatcher("w1", std::string("google.com")));
  play(fb(), ownerAnswer("w1"));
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
TEST_F(Watchers, TheGatesTheMainQueueWritesAreTheHoldersTheFrameHandlersRead) {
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
