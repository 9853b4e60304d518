// The primary viewer's answer: what does not fit the session, each way the
// check refuses it (line, notice, reason), what a refusal counts, owner
// sign-in, and what an acceptance changes.
#include "HostController/ViewerSessionFixture.h"
#include "TessalyCore/Security/SignInLog.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

using Refusal = SignInLog::Refusal;

class AnswerChecks : public ViewerSessionFixture {
 protected:
  bool warned(const std::string& line) const {
    for (const auto& e : log.entries())
      if (e.line == line && e.level != "info") return true;
    return false;
  }
  int refusalLines() const {
    int n = 0;
    for (const auto& e : log.entries())
      if (e.line.rfind("sign-in refused: ", 0) == 0) ++n;
    return n;
  }
  SignalMessage peerLeft(const std::string& session) {
    SignalMessage m("peer-left");
    m.session = session;
    return m;
  }
  // Joins `session` (claiming a Google sign-in, which only an owner answer
  // reads) and answers its offer with `make`.
  void joinAndAnswer(const std::string& session, const std::function<SignalMessage(const SignalMessage&)>& make) {
    join(fb(), session, std::string("google.com"));
    auto offer = lastOffer(fb());
    ASSERT_TRUE(offer);
    ASSERT_EQ(offer->session, session);
    lastOfferSeen = *offer;
    fb().clearSent();
    play(fb(), make(*offer));
  }
  std::optional<SignalMessage> lastOfferSeen;
};

TEST_F(AnswerChecks, EachRefusalLogsItsLineTellsItsNoticeAndNamesItsReason) {
  auto device = pairing->addDevice("Phone", Date{1.7e9});
  struct Case {
    const char* name;
    std::function<void()> before;
    std::function<SignalMessage(const SignalMessage&)> make;
    std::optional<Refusal> line;
    std::string notice;
    std::string reason;
  } cases[] = {
      {"an unknown mode", nullptr,
       [this](const SignalMessage& o) { return answer(o, "bogus", Bytes(32, 1), supportCode); },
       std::nullopt, "auth-failed", "handshake rejected: malformed"},
      {"no nonce", nullptr,
       [this](const SignalMessage& o) {
         auto a = guestAnswer(o, password, supportCode);
         a.nonce.reset();
         return a;
       },
       std::nullopt, "auth-failed", "handshake rejected: malformed"},
      {"an unknown device", nullptr,
       [this](const SignalMessage& o) {
         return answer(o, "device", Bytes(32, 1), supportCode, std::string(22, 'x'));
       },
       Refusal::of(Refusal::Kind::notPaired), "not-paired", "handshake rejected: notPaired"},
      {"pairing without a window", nullptr,
       [this](const SignalMessage& o) { return answer(o, "pair", Bytes(32, 1), supportCode); },
       std::nullopt, "pairing-closed", "handshake rejected: pairingClosed"},
      {"a wrong temporary password", nullptr,
       [this](const SignalMessage& o) { return guestAnswer(o, "654321", supportCode); },
       Refusal::wrongTemporaryPassword(1, 5), "auth-failed", "handshake rejected: wrong temporary password"},
      {"a wrong device key", nullptr,
       [this, device](const SignalMessage& o) {
         return answer(o, "device", Bytes(32, 9), supportCode, device.id);
       },
       std::nullopt, "auth-failed", "handshake rejected: badProof"},
      {"the owner in support mode", nullptr,
       [this](const SignalMessage& o) { return answer(o, "owner", std::nullopt, supportCode); },
       Refusal::of(Refusal::Kind::googleNotAllowed), "auth-failed", "handshake rejected: ownerNotAllowed"},
      {"guest access off", [this] { host->setTempAccess(TempAccess(false)); },
       [this](const SignalMessage& o) { return guestAnswer(o, password, supportCode); },
       Refusal::of(Refusal::Kind::accessOff), "guest-closed", "handshake rejected: guestClosed"},
  };
  supportHost();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->setTempAccess(TempAccess(true));
    if (c.before) c.before();
    const int linesBefore = refusalLines();
    joinAndAnswer("s" + std::to_string(++n), c.make);
    EXPECT_EQ(said(fb()), (std::vector<std::string>{"notice:" + c.notice, "drop-viewer"}));
    EXPECT_EQ(lastEndReason(), c.reason);
    if (c.line) {
      EXPECT_TRUE(warned(SignInLog::refused(*c.line, ""))) << SignInLog::refused(*c.line, "");
    } else {
      EXPECT_EQ(refusalLines(), linesBefore);
    }
    EXPECT_FALSE(host->viewer().accepted);
    EXPECT_FALSE(host->viewer().verifying);
  }
  // Only the wrong temporary password counted.
  EXPECT_EQ(host->tempPassword().failures, 1);
}

TEST_F(AnswerChecks, AnswersThatDoNotFitTheSessionEndItAndNothingOfTheViewerStays) {
  supportHost();
  struct Case {
    const char* name;
    std::function<void()> play;
  } cases[] = {
      {"before the offer",
       [this] {
         fb().relayAnswer.reset();  // the start waits for its relay list
         join(fb(), "early");
         SignalMessage a("answer");
         a.session = "early";
         a.sdp = answerSdp();
         fb().clearSent();
         play(fb(), a);
         fb().answerRelay(std::nullopt);
         dispatcher.runUntilIdle();
         fb().relayAnswer = std::optional<RelayServers::Result>();
       }},
      {"without sdp",
       [this] {
         joinAndAnswer("nosdp", [this](const SignalMessage& o) {
           auto a = guestAnswer(o, password, supportCode);
           a.sdp.reset();
           return a;
         });
       }},
      {"a second answer after acceptance",
       [this] {
         joinAndAnswer("twice", [this](const SignalMessage& o) { return guestAnswer(o, password, supportCode); });
         ASSERT_TRUE(host->viewer().accepted);
         SignalMessage again = guestAnswer(*lastOfferSeen, password, supportCode);
         again.session = "twice";
         play(fb(), again);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.play();
    EXPECT_EQ(said(fb()), (std::vector<std::string>{"notice:auth-failed", "drop-viewer"}));
    EXPECT_EQ(lastEndReason(), "unexpected or malformed answer");
    const auto& v = host->viewer();
    EXPECT_FALSE(v.peer);
    EXPECT_FALSE(v.accepted);
    EXPECT_FALSE(v.hostNonce);
    EXPECT_FALSE(v.offerSDP);
    EXPECT_FALSE(v.primarySession);
    EXPECT_FALSE(v.active);
    EXPECT_EQ(host->status(), HostStatus::waiting());
    if (webrtc.record) {
      EXPECT_TRUE(webrtc.record->closed);
    }
    // Nothing of it fires later.
    fb().clearSent();
    dispatcher.advance(60s);
    EXPECT_EQ(said(fb()), std::vector<std::string>{});
  }
}

TEST_F(AnswerChecks, ASecondAnswerDuringTheCheckEndsTheSessionAndTheFirstOutcomeIsDropped) {
  supportHost();
  join(fb(), "s1");
  auto offer = *lastOffer(fb());
  fb().clearSent();
  // Both arrive before the check of the first has come back.
  fb().play(guestAnswer(offer, password, supportCode));
  EXPECT_TRUE(host->viewer().verifying);
  fb().play(guestAnswer(offer, password, supportCode));
  dispatcher.runUntilIdle();
  EXPECT_EQ(said(fb()), (std::vector<std::string>{"notice:auth-failed", "drop-viewer"}));
  EXPECT_EQ(lastEndReason(), "unexpected or malformed answer");
  EXPECT_FALSE(host->viewer().accepted);
  EXPECT_EQ(webrtc.record->remoteDescriptions.size(), 0u);

  // A viewer that leaves during the check hears nothing afterwards.
  join(fb(), "s2");
  offer = *lastOffer(fb());
  fb().clearSent();
  fb().play(guestAnswer(offer, "000000", supportCode));
  fb().play(peerLeft("s2"));
  dispatcher.runUntilIdle();
  EXPECT_EQ(said(fb()), std::vector<std::string>{});
  EXPECT_EQ(host->tempPassword().failures, 0);
}

TEST_F(AnswerChecks, FiveWrongTemporaryPasswordsLockGuestAccess) {
  supportHost();
  for (int i = 1; i <= 5; ++i) {
    joinAndAnswer("w" + std::to_string(i),
                  [this](const SignalMessage& o) { return guestAnswer(o, "000000", supportCode); });
    EXPECT_TRUE(warned(SignInLog::refused(Refusal::wrongTemporaryPassword(i, 5), ""))) << i;
  }
  EXPECT_GT(host->tempPassword().lockRemaining(host->tempKeeper().now()), 0);
  EXPECT_EQ(host->tempPassword().value, password) << "a fixed password keeps its value";
  joinAndAnswer("right", [this](const SignalMessage& o) { return guestAnswer(o, password, supportCode); });
  EXPECT_EQ(said(fb()), (std::vector<std::string>{"notice:guest-closed", "drop-viewer"}));
  EXPECT_TRUE(warned(SignInLog::refused(Refusal::of(Refusal::Kind::locked), "")));
  EXPECT_EQ(lastEndReason(), "handshake rejected: guestClosed");
}

TEST_F(AnswerChecks, TheThirdWrongPairingProofClosesTheWindow) {
  macHost();
  int closed = 0;
  host->setOnPairingChanged([&](const std::optional<PairingWindow>& w) { closed += !w; });
  host->mutablePairingWindow() = PairingWindow("ABCD2345", host->tempKeeper().now());
  auto pairAnswer = [this](const std::string& code, const SignalMessage& o) {
    return answer(o, "pair", PairingCode::key(code, macId, *o.nonce), macId);
  };
  for (int i = 1; i <= 3; ++i) {
    join(fb(), "p" + std::to_string(i));
    auto offer = *lastOffer(fb());
    fb().clearSent();
    play(fb(), pairAnswer("WXYZ6789", offer));
    EXPECT_EQ(said(fb()), (std::vector<std::string>{"notice:auth-failed", "drop-viewer"})) << i;
    if (i < 3) {
      ASSERT_TRUE(host->pairingWindow()) << i;
      EXPECT_EQ(host->pairingWindow()->failures, i);
    } else {
      EXPECT_FALSE(host->pairingWindow());
    }
    EXPECT_EQ(closed, i == 3 ? 1 : 0) << i;
  }
  join(fb(), "p4");
  auto offer = *lastOffer(fb());
  fb().clearSent();
  play(fb(), pairAnswer("ABCD2345", offer));
  EXPECT_EQ(said(fb()), (std::vector<std::string>{"notice:pairing-closed", "drop-viewer"}));
}

TEST_F(AnswerChecks, OwnerSignInOnlyThroughTheFirebaseChannelOfAMacHostWithTheGoogleProvider) {
  macHost();
  struct Case {
    const char* name;
    FakeSignalTransport* channel;
    std::optional<std::string> provider;
    bool accepted;
  } cases[] = {
      {"the home relay", relays.back().get(), std::string("google.com"), false},
      {"another provider", firebases.back().get(), std::string("password"), false},
      {"no provider", firebases.back().get(), std::nullopt, false},
      {"the database's google sign-in", firebases.back().get(), std::string("google.com"), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "o" + std::to_string(++n);
    join(*c.channel, session, c.provider);
    auto offer = lastOffer(*c.channel);
    ASSERT_TRUE(offer);
    c.channel->clearSent();
    play(*c.channel, answer(*offer, "owner", std::nullopt, macId));
    if (c.accepted) {
      ASSERT_TRUE(host->viewer().accepted);
      EXPECT_TRUE(host->viewer().accepted->isOwner);
      EXPECT_EQ(host->viewer().accepted->key, host->ownerKey());
      EXPECT_EQ(said(*c.channel), std::vector<std::string>{});
    } else {
      EXPECT_EQ(said(*c.channel), (std::vector<std::string>{"notice:auth-failed", "drop-viewer"}));
      EXPECT_EQ(lastEndReason(), "handshake rejected: ownerNotAllowed");
      EXPECT_TRUE(warned(SignInLog::refused(Refusal::of(Refusal::Kind::googleNotAllowed), "")));
    }
    host->disconnectViewer();
  }
}

TEST_F(AnswerChecks, AnOwnerWhoMustLogInIsRefusedWhileTheLoginThrottleIsLocked) {
  pairing->setPassword("an-access-password");
  pairing->setRequirePassword(true);
  macHost();
  host->loginThrottle().lockedUntil = host->tempKeeper().now() + 30;
  join(fb(), "o1", std::string("google.com"));
  auto offer = *lastOffer(fb());
  fb().clearSent();
  play(fb(), answer(offer, "owner", std::nullopt, macId));
  EXPECT_EQ(said(fb()), (std::vector<std::string>{"notice:locked", "drop-viewer"}));
  EXPECT_EQ(lastEndReason(), "locked after wrong passwords");
  EXPECT_TRUE(warned("sign-in refused: locked after too many wrong passwords"));

  // A guest needs no login: the lock does not concern it.
  host->setTempAccess(TempAccess(true));
  join(fb(), "g1");
  offer = *lastOffer(fb());
  fb().clearSent();
  play(fb(), guestAnswer(offer, host->tempPassword().value, macId));
  EXPECT_TRUE(host->viewer().accepted);
}

TEST_F(AnswerChecks, AnAcceptedGuestUsesUpARotatingPasswordButNotAFixedOne) {
  // Support host: fixed.
  supportHost();
  joinAndAnswer("g1", [this](const SignalMessage& o) { return guestAnswer(o, password, supportCode); });
  ASSERT_TRUE(host->viewer().accepted);
  EXPECT_TRUE(host->viewer().accepted->isGuest);
  EXPECT_EQ(host->tempPassword().value, password);
  EXPECT_EQ(host->viewer().linkMarks.count("answer"), 1u);
  ASSERT_EQ(webrtc.record->remoteDescriptions.size(), 1u);
  EXPECT_EQ(webrtc.record->remoteDescriptions[0].first, "answer");

  // Mac host: a rotating password lets exactly one guest in.
  macHost();
  host->setTempAccess(TempAccess(true));
  const std::string before = host->tempPassword().value;
  const int changes = tempChanges;
  join(fb(), "g2");
  play(fb(), guestAnswer(*lastOffer(fb()), before, macId));
  ASSERT_TRUE(host->viewer().accepted);
  EXPECT_NE(host->tempPassword().value, before);
  EXPECT_GT(tempChanges, changes);
}

TEST_F(AnswerChecks, AnAnswerThePeerRefusesEndsTheSession) {
  webrtc.script.remoteError = "the description does not fit";
  supportHost();
  joinAndAnswer("s1", [this](const SignalMessage& o) { return guestAnswer(o, password, supportCode); });
  EXPECT_EQ(said(fb()), (std::vector<std::string>{"notice:auth-failed", "drop-viewer"}));
  EXPECT_EQ(lastEndReason(), "answer rejected");
}

}  // namespace
