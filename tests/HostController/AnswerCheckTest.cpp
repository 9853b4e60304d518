// The primary viewer's answer: what does not fit the session, each way the
// check refuses it (line, notice, reason), what a refusal counts, owner
// sign-in, and what an acceptance changes. The check runs over fakes of its
// road; the last test takes an answer through a whole host.
#include <gtest/gtest.h>

#include "HostController/ViewerProofs.h"
#include "HostController/ViewerSessionFixture.h"
#include "TessalyCore/HostController/AnswerCheck.h"
#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/Security/MemorySecretStore.h"
#include "TessalyCore/Security/PairingCode.h"
#include "TessalyCore/Security/SignInLog.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/FakePeerConnection.h"
#include "TestSupport/FakeSignalTransport.h"
#include "TestSupport/HostInside.h"
#include "TestSupport/LogCapture.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

using Refusal = SignInLog::Refusal;

constexpr const char* supportCode = "555000111";
constexpr const char* macId = "123456789";
constexpr const char* password = "123456";

// The host as the check sees it: one current session at a time (an ended
// one gives way to a blank one), the pairing window, and a record of what
// was said and ended.
class FakeAnswerRoad final : public AnswerCheck::Road {
 public:
  explicit FakeAnswerRoad(Executor& main) : session(ViewerSession::make(main)) {}

  ViewerSession& current() override { return *session; }
  void send(SignalMessage message) override {
    said.push_back(message.t == "notice" ? "notice:" + message.code.value_or("") : message.t);
  }
  void endSession(const std::string& reason) override {
    ended.push_back(reason);
    session->markEnded();
    session = ViewerSession::next(*session);
  }
  std::optional<PairingWindow>& pairingWindowToCheck() override { return window; }
  void closePairing() override {
    ++closes;
    window.reset();
  }
  bool needsLogin(const Handshake::Accepted& accepted) const override {
    return (accepted.device || accepted.isOwner) && requirePassword;
  }

  std::shared_ptr<ViewerSession> session;
  std::optional<PairingWindow> window;
  bool requirePassword = false;
  std::vector<std::string> said;
  std::vector<std::string> ended;
  int closes = 0;
};

class AnswerCheckSteps : public ::testing::Test {
 protected:
  AnswerCheckSteps() { webrtc.script.offerSdp = viewer::offerSdp(); }

  // A check of a support host (fixed password, guests allowed) or of a mac
  // host (a generated password).
  void make(bool support) {
    deviceId = support ? supportCode : macId;
    temp->storeAccess(TempAccess(true));
    if (support) temp->fix(password);
    check = std::make_shared<AnswerCheck>(dispatcher, pairing, *temp, throttle, deviceId, ownerKey, support,
                                          std::weak_ptr<AnswerCheck::Road>(road));
  }

  // A new current session where its start leaves it: joined through a
  // channel of `kind` with `provider`, its peer made and its offer out.
  SignalMessage offered(const std::string& session, Channel::Kind kind = Channel::Kind::firebase,
                        std::optional<std::string> provider = std::string("anonymous")) {
    road->session->markEnded();
    road->session = ViewerSession::next(*road->session);
    auto& v = road->current();
    v.active = std::make_shared<Channel>(kind, transport);
    v.viewerProvider = std::move(provider);
    v.primarySession = session;
    v.peer = PeerSession::create(dispatcher, webrtc, {}, dispatcher.main(), {});
    v.hostNonce = AuthProof::randomNonce();
    v.offerSDP = viewer::offerSdp();
    v.answerDeadline = v.schedule(8s, [] {});
    SignalMessage offer("offer");
    offer.session = session;
    offer.sdp = v.offerSDP;
    offer.nonce = v.hostNonce;
    return offer;
  }
  void play(const SignalMessage& answer) {
    check->handle(answer);
    dispatcher.runUntilIdle();
  }
  // Offers in a new session and answers with `make`; answers the session.
  std::shared_ptr<ViewerSession> offerAndAnswer(const std::string& session,
                                                const std::function<SignalMessage(const SignalMessage&)>& make,
                                                Channel::Kind kind = Channel::Kind::firebase,
                                                std::optional<std::string> provider = std::string("anonymous")) {
    auto offer = offered(session, kind, std::move(provider));
    auto s = road->session;
    road->said.clear();
    play(make(offer));
    return s;
  }
  SignalMessage guest(const SignalMessage& offer, const std::string& typed) {
    return viewer::guestAnswer(offer, typed, deviceId);
  }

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
  std::string lastEnd() const { return road->ended.empty() ? "" : road->ended.back(); }

  VirtualDispatcher dispatcher;
  FakePeerConnectionFactory webrtc;
  LogCapture log;
  std::shared_ptr<PairingStore> pairing = std::make_shared<PairingStore>(std::make_shared<MemorySecretStore>(), 1000);
  std::shared_ptr<TempPasswordKeeper> temp =
      TempPasswordKeeper::make(dispatcher.main(), dispatcher.wallClock(), TempPasswordKeeper::Hooks{});
  LoginThrottle throttle;
  const Bytes ownerKey = Bytes(32, 5);
  std::shared_ptr<FakeSignalTransport> transport = std::make_shared<FakeSignalTransport>();
  std::shared_ptr<FakeAnswerRoad> road = std::make_shared<FakeAnswerRoad>(dispatcher.main());
  std::string deviceId;
  std::shared_ptr<AnswerCheck> check;
};

const std::vector<std::string> dropped(const std::string& notice) { return {"notice:" + notice, "drop-viewer"}; }

TEST_F(AnswerCheckSteps, EachRefusalLogsItsLineTellsItsNoticeAndNamesItsReason) {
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
       [](const SignalMessage& o) { return viewer::answer(o, "bogus", Bytes(32, 1), supportCode); },
       std::nullopt, "auth-failed", "handshake rejected: malformed"},
      {"no nonce", nullptr,
       [this](const SignalMessage& o) {
         auto a = guest(o, password);
         a.nonce.reset();
         return a;
       },
       std::nullopt, "auth-failed", "handshake rejected: malformed"},
      {"an unknown device", nullptr,
       [](const SignalMessage& o) {
         return viewer::answer(o, "device", Bytes(32, 1), supportCode, std::string(22, 'x'));
       },
       Refusal::of(Refusal::Kind::notPaired), "not-paired", "handshake rejected: notPaired"},
      {"pairing without a window", nullptr,
       [](const SignalMessage& o) { return viewer::answer(o, "pair", Bytes(32, 1), supportCode); },
       std::nullopt, "pairing-closed", "handshake rejected: pairingClosed"},
      {"a wrong temporary password", nullptr, [this](const SignalMessage& o) { return guest(o, "654321"); },
       Refusal::wrongTemporaryPassword(1, 5), "auth-failed", "handshake rejected: wrong temporary password"},
      {"a wrong device key", nullptr,
       [device](const SignalMessage& o) {
         return viewer::answer(o, "device", Bytes(32, 9), supportCode, device.id);
       },
       std::nullopt, "auth-failed", "handshake rejected: badProof"},
      {"the owner in support mode", nullptr,
       [](const SignalMessage& o) { return viewer::answer(o, "owner", std::nullopt, supportCode); },
       Refusal::of(Refusal::Kind::googleNotAllowed), "auth-failed", "handshake rejected: ownerNotAllowed"},
      {"guest access off", [this] { temp->storeAccess(TempAccess(false)); },
       [this](const SignalMessage& o) { return guest(o, password); }, Refusal::of(Refusal::Kind::accessOff),
       "guest-closed", "handshake rejected: guestClosed"},
  };
  make(true);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp->storeAccess(TempAccess(true));
    if (c.before) c.before();
    const int linesBefore = refusalLines();
    auto s = offerAndAnswer("s" + std::to_string(++n), c.make, Channel::Kind::firebase, std::string("google.com"));
    EXPECT_EQ(road->said, dropped(c.notice));
    EXPECT_EQ(lastEnd(), c.reason);
    if (c.line) {
      EXPECT_TRUE(warned(SignInLog::refused(*c.line, ""))) << SignInLog::refused(*c.line, "");
    } else {
      EXPECT_EQ(refusalLines(), linesBefore);
    }
    EXPECT_FALSE(s->accepted);
    EXPECT_FALSE(s->verifying);
    EXPECT_EQ(webrtc.record->remoteDescriptions.size(), 0u);
  }
  // Only the wrong temporary password counted.
  EXPECT_EQ(temp->password().failures, 1);
}

TEST_F(AnswerCheckSteps, AnswersThatDoNotFitTheSessionAreRefusedAtOnce) {
  make(true);
  struct Case {
    const char* name;
    std::function<SignalMessage()> play;
  } cases[] = {
      {"before the offer",
       [this] {
         auto offer = offered("early");
         road->current().offerSDP.reset();
         road->current().hostNonce.reset();
         return guest(offer, password);
       }},
      {"without a peer",
       [this] {
         auto offer = offered("nopeer");
         road->current().peer = nullptr;
         return guest(offer, password);
       }},
      {"without sdp",
       [this] {
         auto a = guest(offered("nosdp"), password);
         a.sdp.reset();
         return a;
       }},
      {"a second answer after acceptance",
       [this] {
         auto offer = offered("twice");
         play(guest(offer, password));
         EXPECT_TRUE(road->current().accepted);
         return guest(offer, password);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = c.play();
    auto s = road->session;
    road->said.clear();
    check->handle(answer);  // at once, before any queue runs
    EXPECT_EQ(road->said, dropped("auth-failed"));
    EXPECT_EQ(lastEnd(), "unexpected or malformed answer");
    EXPECT_TRUE(s->answerDeadline.isCancelled());
    EXPECT_FALSE(s->verifying);
    dispatcher.runUntilIdle();
    road->said.clear();
    dispatcher.advance(60s);
    EXPECT_EQ(road->said, std::vector<std::string>{}) << "nothing of it comes later";
  }
}

TEST_F(AnswerCheckSteps, ASecondAnswerDuringTheCheckEndsTheSessionAndTheFirstOutcomeIsDropped) {
  make(true);
  auto offer = offered("s1");
  road->said.clear();
  // Both arrive before the check of the first has come back.
  check->handle(guest(offer, password));
  EXPECT_TRUE(road->current().verifying);
  check->handle(guest(offer, password));
  dispatcher.runUntilIdle();
  EXPECT_EQ(road->said, dropped("auth-failed"));
  EXPECT_EQ(road->ended, std::vector<std::string>{"unexpected or malformed answer"});
  EXPECT_FALSE(road->current().accepted);
  EXPECT_EQ(webrtc.record->remoteDescriptions.size(), 0u);

  // A viewer that leaves during the check hears nothing afterwards.
  offer = offered("s2");
  road->said.clear();
  check->handle(guest(offer, "000000"));
  road->endSession("viewer left");
  dispatcher.runUntilIdle();
  EXPECT_EQ(road->said, std::vector<std::string>{});
  EXPECT_EQ(temp->password().failures, 0);

  // Nor after the host went.
  offer = offered("s3");
  check->handle(guest(offer, "000000"));
  auto s = road->session;
  road.reset();
  dispatcher.runUntilIdle();
  EXPECT_FALSE(s->accepted);
  EXPECT_EQ(temp->password().failures, 0);
}

TEST_F(AnswerCheckSteps, FiveWrongTemporaryPasswordsLockGuestAccess) {
  make(true);
  for (int i = 1; i <= 5; ++i) {
    offerAndAnswer("w" + std::to_string(i), [this](const SignalMessage& o) { return guest(o, "000000"); });
    EXPECT_TRUE(warned(SignInLog::refused(Refusal::wrongTemporaryPassword(i, 5), ""))) << i;
  }
  EXPECT_GT(temp->password().lockRemaining(temp->now()), 0);
  EXPECT_EQ(temp->password().value, password) << "a fixed password keeps its value";
  offerAndAnswer("right", [this](const SignalMessage& o) { return guest(o, password); });
  EXPECT_EQ(road->said, dropped("guest-closed"));
  EXPECT_TRUE(warned(SignInLog::refused(Refusal::of(Refusal::Kind::locked), "")));
  EXPECT_EQ(lastEnd(), "handshake rejected: guestClosed");
}

TEST_F(AnswerCheckSteps, TheThirdWrongPairingProofClosesTheWindow) {
  make(false);
  road->window = PairingWindow("ABCD2345", temp->now());
  auto pairAnswer = [](const std::string& code, const SignalMessage& o) {
    return viewer::answer(o, "pair", PairingCode::key(code, macId, *o.nonce), macId);
  };
  for (int i = 1; i <= 3; ++i) {
    offerAndAnswer("p" + std::to_string(i), [&](const SignalMessage& o) { return pairAnswer("WXYZ6789", o); });
    EXPECT_EQ(road->said, dropped("auth-failed")) << i;
    if (i < 3) {
      EXPECT_EQ(road->window->failures, i);
    }
    EXPECT_EQ(road->closes, i == 3 ? 1 : 0) << i;
  }
  offerAndAnswer("p4", [&](const SignalMessage& o) { return pairAnswer("ABCD2345", o); });
  EXPECT_EQ(road->said, dropped("pairing-closed"));
  EXPECT_EQ(road->closes, 1);
}

TEST_F(AnswerCheckSteps, OwnerSignInOnlyThroughTheFirebaseChannelOfAMacHostWithTheGoogleProvider) {
  struct Case {
    const char* name;
    bool support;
    Channel::Kind kind;
    std::optional<std::string> provider;
    bool accepted;
  } cases[] = {
      {"the home relay", false, Channel::Kind::home, std::string("google.com"), false},
      {"a remote relay", false, Channel::Kind::relay, std::string("google.com"), false},
      {"another provider", false, Channel::Kind::firebase, std::string("password"), false},
      {"no provider", false, Channel::Kind::firebase, std::nullopt, false},
      {"a support host", true, Channel::Kind::firebase, std::string("google.com"), false},
      {"the database's google sign-in", false, Channel::Kind::firebase, std::string("google.com"), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.support);
    auto s = offerAndAnswer(
        "o" + std::to_string(++n),
        [this](const SignalMessage& o) { return viewer::answer(o, "owner", std::nullopt, deviceId); }, c.kind,
        c.provider);
    if (c.accepted) {
      ASSERT_TRUE(s->accepted);
      EXPECT_TRUE(s->accepted->isOwner);
      EXPECT_EQ(s->accepted->key, ownerKey);
      EXPECT_EQ(road->said, std::vector<std::string>{});
    } else {
      EXPECT_EQ(road->said, dropped("auth-failed"));
      EXPECT_EQ(lastEnd(), "handshake rejected: ownerNotAllowed");
      EXPECT_TRUE(warned(SignInLog::refused(Refusal::of(Refusal::Kind::googleNotAllowed), "")));
    }
    road->endSession("next case");
  }
}

TEST_F(AnswerCheckSteps, AnOwnerWhoMustLogInIsRefusedWhileTheLoginThrottleIsLocked) {
  make(false);
  road->requirePassword = true;
  throttle.lockedUntil = temp->now() + 30;
  auto owner = [](const SignalMessage& o) { return viewer::answer(o, "owner", std::nullopt, macId); };
  auto s = offerAndAnswer("o1", owner, Channel::Kind::firebase, std::string("google.com"));
  EXPECT_EQ(road->said, dropped("locked"));
  EXPECT_EQ(lastEnd(), "locked after wrong passwords");
  EXPECT_TRUE(warned("sign-in refused: locked after too many wrong passwords"));
  EXPECT_FALSE(s->accepted);

  // A guest needs no login: the lock does not concern it.
  const std::string typed = temp->password().value;
  s = offerAndAnswer("g1", [&](const SignalMessage& o) { return guest(o, typed); });
  EXPECT_TRUE(s->accepted);

  // Nor does it concern an owner who needs none.
  road->requirePassword = false;
  s = offerAndAnswer("o2", owner, Channel::Kind::firebase, std::string("google.com"));
  EXPECT_TRUE(s->accepted);
  // Once the lock ran out, the owner who must log in goes on to do so.
  road->requirePassword = true;
  dispatcher.advance(30s);
  s = offerAndAnswer("o3", owner, Channel::Kind::firebase, std::string("google.com"));
  EXPECT_TRUE(s->accepted);
}

TEST_F(AnswerCheckSteps, AnAcceptedGuestUsesUpARotatingPasswordButNotAFixedOne) {
  // Support host: fixed.
  make(true);
  auto s = offerAndAnswer("g1", [this](const SignalMessage& o) { return guest(o, password); });
  ASSERT_TRUE(s->accepted);
  EXPECT_TRUE(s->accepted->isGuest);
  EXPECT_FALSE(s->verifying);
  EXPECT_EQ(temp->password().value, password);
  EXPECT_EQ(s->linkMarks.count("answer"), 1u);
  EXPECT_TRUE(s->answerDeadline.isCancelled());
  ASSERT_EQ(webrtc.record->remoteDescriptions.size(), 1u);
  EXPECT_EQ(webrtc.record->remoteDescriptions[0].first, "answer");
  EXPECT_EQ(webrtc.record->remoteDescriptions[0].second, viewer::answerSdp());
  EXPECT_EQ(road->ended, std::vector<std::string>{});

  // Mac host: a rotating password lets exactly one guest in.
  temp = TempPasswordKeeper::make(dispatcher.main(), dispatcher.wallClock(), TempPasswordKeeper::Hooks{});
  make(false);
  const std::string before = temp->password().value;
  s = offerAndAnswer("g2", [&](const SignalMessage& o) { return guest(o, before); });
  ASSERT_TRUE(s->accepted);
  EXPECT_NE(temp->password().value, before);
  s = offerAndAnswer("g3", [&](const SignalMessage& o) { return guest(o, before); });
  EXPECT_FALSE(s->accepted);
  EXPECT_EQ(road->said, dropped("auth-failed"));
}

TEST_F(AnswerCheckSteps, AnAnswerThePeerRefusesEndsTheSession) {
  webrtc.script.remoteError = "the description does not fit";
  make(true);
  auto s = offerAndAnswer("s1", [this](const SignalMessage& o) { return guest(o, password); });
  EXPECT_EQ(road->said, dropped("auth-failed"));
  EXPECT_EQ(lastEnd(), "answer rejected");
  EXPECT_TRUE(s->ended());
}

// ---- through a whole host ----

class AnswerChecks : public ViewerSessionFixture {};

TEST_F(AnswerChecks, TheViewersAnswerThroughItsChannelIsCheckedAndAppliedToItsPeer) {
  supportHost();
  join(fb(), "g1");
  auto offer = *lastOffer(fb());
  fb().clearSent();
  play(fb(), guestAnswer(offer, password, supportCode));
  ASSERT_TRUE(inside(*host).viewer().accepted);
  EXPECT_TRUE(inside(*host).viewer().accepted->isGuest);
  ASSERT_EQ(webrtc.record->remoteDescriptions.size(), 1u);
  EXPECT_EQ(said(fb()), std::vector<std::string>{});

  // A wrong one ends the session through the same channel.
  host->disconnectViewer();
  join(fb(), "g3");
  offer = *lastOffer(fb());
  fb().clearSent();
  play(fb(), guestAnswer(offer, "000000", supportCode));
  EXPECT_EQ(said(fb()), (std::vector<std::string>{"notice:auth-failed", "drop-viewer"}));
  EXPECT_EQ(lastEndReason(), "handshake rejected: wrong temporary password");
  EXPECT_EQ(host->tempPassword().failures, 1);
}

}  // namespace
