// Login with the access password and pairing on the control channel: the
// wrong-password counts of a session and across sessions, one check at a
// time for the whole host, and what a pairing stores, answers and closes.
// The step runs over a fake road; each viewer is a session of its own with
// a peer on the fake WebRTC.
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "HostController/Acceptances.h"
#include "TessalyCore/HostController/LoginPairing.h"
#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TessalyCore/WebRTC/PeerSession.h"
#include "TestSupport/FakePeerConnection.h"
#include "TestSupport/FakeSecretStore.h"
#include "TestSupport/FakeSignalTransport.h"
#include "TestSupport/LogCapture.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPassword = "correct horse";

// What login and pairing asked of the host. Ending a session marks the
// current one ended and drops its acceptance and sign-in, as the host does.
class FakeLoginPairingRoad final : public LoginPairing::Road {
 public:
  explicit FakeLoginPairingRoad(std::shared_ptr<PairingStore> pairing) : pairing_(std::move(pairing)) {}

  void send(SignalMessage m) override { said.push_back(m.t == "notice" ? "notice:" + m.code.value_or("") : m.t); }
  void endSession(const std::string& reason) override {
    ended.push_back(reason);
    if (!current) return;
    current->markEnded();
    current->accepted.reset();
    current->gate.setValue(false);
  }
  void letIn(const std::weak_ptr<ViewerSession>& viewerSession) override { letInto.push_back(viewerSession.lock()); }
  // As the host decides it.
  bool needsLogin(const Handshake::Accepted& accepted) const override {
    return (accepted.device || accepted.isOwner) && pairing_->requirePassword();
  }
  const std::optional<PairingWindow>& pairingWindow() const override { return window; }
  void closePairing() override {
    if (!window) return;
    window.reset();
    ++closings;
    if (onClosed) onClosed();
  }
  void paired(const std::string& name) override {
    pairedNames.push_back(name);
    if (onPaired) onPaired();
  }

  std::shared_ptr<ViewerSession> current;
  std::optional<PairingWindow> window;
  std::function<void()> onClosed, onPaired;
  std::vector<std::string> said, ended, pairedNames;
  std::vector<std::shared_ptr<ViewerSession>> letInto;
  int closings = 0;

 private:
  std::shared_ptr<PairingStore> pairing_;
};

// The test's virtual dispatcher, with a global queue that keeps what is
// posted to it until release(): password checks that have not returned.
class HeldChecks final : public Dispatcher {
 public:
  explicit HeldChecks(VirtualDispatcher& inner) : inner_(inner), global_(*this) {}

  Executor& main() override { return inner_.main(); }
  Executor& global() override { return global_; }
  std::shared_ptr<Executor> makeSerial(const std::string& label) override { return inner_.makeSerial(label); }
  WallClock& wallClock() override { return inner_.wallClock(); }

  size_t held() const { return held_.size(); }
  // Hands the held work to the virtual global queue and runs what is due.
  void release() {
    for (auto& work : std::exchange(held_, {})) inner_.global().post(std::move(work));
    inner_.runUntilIdle();
  }

 private:
  class Holding final : public Executor {
   public:
    explicit Holding(HeldChecks& owner) : owner_(owner) {}
    void post(std::function<void()> work) override { owner_.held_.push_back(std::move(work)); }
    TaskHandle postAfter(Duration, std::function<void()>, Duration) override {
      ADD_FAILURE() << "the password check is never delayed";
      return {};
    }
    MonoTime now() const override { return owner_.inner_.now(); }
    bool isCurrent() const override { return false; }
    const std::string& label() const override { return owner_.inner_.global().label(); }

   private:
    HeldChecks& owner_;
  };

  VirtualDispatcher& inner_;
  Holding global_;
  std::vector<std::function<void()>> held_;
};

class LoginPairingTest : public ::testing::Test {
 protected:
  void requirePassword() {
    pairing->setPassword(kPassword);
    pairing->setRequirePassword(true);
  }

  // A viewer joins through the Firebase channel, is accepted as `accepted`
  // and has its control channel open; answers the session.
  std::shared_ptr<ViewerSession> join(const std::string& session, Handshake::Accepted accepted) {
    auto s = ViewerSession::make(dispatcher.main());
    s->active = channel;
    s->primarySession = session;
    s->peer = PeerSession::create(dispatcher, webrtc, {}, dispatcher.main(), {});
    s->accepted = std::move(accepted);
    webrtc.record->channel("control")->setState(DataChannelState::open);
    dispatcher.runUntilIdle();
    road->current = s;
    road->said.clear();
    return s;
  }

  void login(const std::string& password, const std::weak_ptr<ViewerSession>& g) {
    step->handleLogin(password, g);
    dispatcher.runUntilIdle();
  }

  // The viewer of the current session left.
  void leave() {
    road->current->markEnded();
    road->current->peer = nullptr;
  }

  // What the viewer heard on its control channel, as JSON values.
  std::vector<json::Value> controlSent() {
    std::vector<json::Value> out;
    for (const auto& s : webrtc.record->channel("control")->sent()) out.push_back(json::Value::parse(s.bytes));
    return out;
  }
  static std::vector<json::Value> values(std::initializer_list<std::string> texts) {
    std::vector<json::Value> out;
    for (const auto& t : texts) out.push_back(json::Value::parse(t));
    return out;
  }

  // A window opened now, as the pairing window keeper opens it.
  void openWindow() { road->window = PairingWindow("ABCD2345", now()); }

  Date now() { return Date::now(dispatcher.wallClock()); }

  // A viewer session that has ended: work that carries it does nothing.
  std::shared_ptr<ViewerSession> endedSession() {
    auto s = ViewerSession::make(dispatcher.main());
    s->markEnded();
    return s;
  }

  VirtualDispatcher dispatcher;
  FakePeerConnectionFactory webrtc;
  LogCapture log;
  std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
  std::shared_ptr<PairingStore> pairing = std::make_shared<PairingStore>(store, 1000);
  std::shared_ptr<FakeSignalTransport> firebase = std::make_shared<FakeSignalTransport>();
  std::shared_ptr<Channel> channel = std::make_shared<Channel>(Channel::Kind::firebase, firebase);
  LoginThrottle throttle;
  std::shared_ptr<FakeLoginPairingRoad> road = std::make_shared<FakeLoginPairingRoad>(pairing);
  std::shared_ptr<LoginPairing> step = LoginPairing::make(dispatcher, pairing, throttle, road);
};

// ---- login ----

TEST_F(LoginPairingTest, EachWrongPasswordOfASessionIsCountedAndTheThirdEndsIt) {
  requirePassword();
  auto device = pairing->addDevice("Laptop", now());
  const auto g = join("s1", deviceAcceptance(device));

  login("wrong", g);
  login("also wrong", g);
  EXPECT_EQ(controlSent(),
            values({R"({"t":"login-failed","attemptsLeft":2})", R"({"t":"login-failed","attemptsLeft":1})"}));
  EXPECT_TRUE(road->said.empty());
  EXPECT_TRUE(log.contains("wrong password (2 this session)"));

  login("wrong again", g);
  EXPECT_EQ(controlSent().size(), 2u) << "the third gets no login-failed";
  EXPECT_EQ(road->said, (std::vector<std::string>{"notice:auth-failed", "drop-viewer"}));
  EXPECT_EQ(road->ended.back(), "too many wrong passwords");
  EXPECT_TRUE(road->letInto.empty());
  EXPECT_EQ(throttle.failures, 3);
}

TEST_F(LoginPairingTest, WithoutAnAccessPasswordEveryLoginIsWrong) {
  pairing->setRequirePassword(false);
  store->setText("require-password", "1");  // required, but none was ever set
  const auto g = join("s1", ownerAcceptance());
  login("", g);
  login("anything", g);
  EXPECT_EQ(controlSent().size(), 2u);
  EXPECT_TRUE(road->letInto.empty());
  EXPECT_TRUE(log.contains("sign-in refused: wrong password after Google sign-in"))
      << "the owner's wrong password is a refusal";
}

TEST_F(LoginPairingTest, ALoginWhileAnotherIsCheckedIsDropped) {
  requirePassword();
  const auto g = join("s1", ownerAcceptance());
  step->handleLogin("wrong", g);
  step->handleLogin(kPassword, g);
  dispatcher.runUntilIdle();
  EXPECT_EQ(controlSent(), values({R"({"t":"login-failed","attemptsLeft":2})"}));
  EXPECT_TRUE(road->letInto.empty());

  login(kPassword, g);
  EXPECT_EQ(road->letInto, std::vector<std::shared_ptr<ViewerSession>>{g}) << "the next one is checked";
}

TEST_F(LoginPairingTest, FiveWrongPasswordsInARowAcrossSessionsLockLoginsForThirtySeconds) {
  requirePassword();
  auto device = pairing->addDevice("Laptop", now());
  for (auto [session, wrong] : {std::pair{"s1", 2}, std::pair{"s2", 2}}) {
    const auto g = join(session, deviceAcceptance(device));
    for (int i = 0; i < wrong; ++i) login("wrong", g);
    leave();
  }
  auto g = join("s3", deviceAcceptance(device));
  login("wrong", g);
  EXPECT_EQ(road->said, (std::vector<std::string>{"notice:auth-failed", "drop-viewer"}))
      << "the fifth in a row starts the lock and ends the session";
  EXPECT_EQ(road->ended.back(), "too many wrong passwords");

  dispatcher.advance(29s);
  road->said.clear();
  g = join("s4", deviceAcceptance(device));
  login(kPassword, g);
  EXPECT_EQ(road->said, (std::vector<std::string>{"notice:locked", "drop-viewer"}));
  EXPECT_TRUE(log.contains("sign-in refused: locked after too many wrong passwords"));
  EXPECT_EQ(road->ended.back(), "locked after wrong passwords");
  EXPECT_TRUE(road->letInto.empty()) << "not checked while locked, even when right";

  dispatcher.advance(1s);
  g = join("s5", deviceAcceptance(device));
  login(kPassword, g);
  EXPECT_EQ(road->letInto, std::vector<std::shared_ptr<ViewerSession>>{g});
  EXPECT_EQ(throttle, LoginThrottle{}) << "a right password resets the count";
}

TEST_F(LoginPairingTest, AChecksOutcomeForAnEndedSessionDoesNothing) {
  requirePassword();
  const auto g = join("s1", ownerAcceptance());
  step->handleLogin("wrong", g);
  leave();
  dispatcher.runUntilIdle();
  EXPECT_EQ(throttle.failures, 0);
  EXPECT_TRUE(road->said.empty());

  const auto g2 = join("s2", ownerAcceptance());
  login(kPassword, g2);
  EXPECT_EQ(road->letInto, std::vector<std::shared_ptr<ViewerSession>>{g2}) << "the ended check left no check in flight";
}

TEST_F(LoginPairingTest, OneCheckAtATimePerHostAlsoWhenItsSessionEnded) {
  requirePassword();
  HeldChecks checks(dispatcher);
  step = LoginPairing::make(checks, pairing, throttle, road);
  const auto g1 = join("s1", ownerAcceptance());
  step->handleLogin("wrong", g1);
  leave();

  // The same viewer joins again while its first password is still hashed.
  const auto g2 = join("s2", ownerAcceptance());
  login(kPassword, g2);
  EXPECT_EQ(checks.held(), 1u) << "no second check while the first runs";
  checks.release();
  EXPECT_TRUE(road->letInto.empty()) << "the login that came meanwhile was dropped, not queued";
  EXPECT_EQ(throttle.failures, 0) << "the ended session's outcome counts nothing";

  login(kPassword, g2);
  EXPECT_EQ(checks.held(), 1u) << "the first check returned: the next one runs";
  checks.release();
  EXPECT_EQ(road->letInto, std::vector<std::shared_ptr<ViewerSession>>{g2});
}

TEST_F(LoginPairingTest, OnlyAViewerThatMustLogInAndIsNotInYetIsChecked) {
  requirePassword();
  struct Case {
    const char* name;
    Handshake::Accepted accepted;
    bool signedIn;
    bool required;
  };
  auto device = pairing->addDevice("Laptop", now());
  const Case cases[] = {
      {"guest", guestAcceptance(), false, true},
      {"pairing", pairingAcceptance(), false, true},
      {"password not required", deviceAcceptance(device), false, false},
      {"signed in already", deviceAcceptance(device), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pairing->setRequirePassword(c.required);
    const auto g = join("s1", c.accepted);
    road->current->gate.setValue(c.signedIn);
    login(kPassword, g);
    login("wrong", g);
    EXPECT_TRUE(road->letInto.empty());
    EXPECT_TRUE(controlSent().empty());
    leave();
  }
}

// ---- pairing ----

TEST_F(LoginPairingTest, APairingStoresTheDeviceAnswersItsKeyAndTokenClosesTheWindowAndLetsItIn) {
  for (bool mints : {true, false}) {
    SCOPED_TRACE(mints ? "with a relay token" : "without one");
    firebase->mintsTokens = mints;
    openWindow();
    const auto g = join("s1", pairingAcceptance());
    step->handlePair("  Work laptop\n", g);

    auto devices = pairing->devices();
    ASSERT_EQ(devices.size(), 1u);
    const auto& d = devices[0];
    EXPECT_EQ(d.name, "Work laptop");
    EXPECT_EQ(d.relayToken, mints ? std::optional<std::string>("token-for-" + d.id) : std::nullopt);
    json::Value expected{{"t", "paired"}, {"id", d.id}, {"key", Base64URL::encode(d.key)}};
    if (mints) expected["token"] = "token-for-" + d.id;
    EXPECT_EQ(controlSent(), std::vector<json::Value>{expected});
    EXPECT_FALSE(road->window);
    EXPECT_EQ(road->closings, 1);
    road->closings = 0;
    EXPECT_EQ(road->pairedNames.back(), "Work laptop");
    EXPECT_EQ(road->letInto.back(), g);
    ASSERT_TRUE(road->current->accepted);
    ASSERT_TRUE(road->current->accepted->device);
    EXPECT_EQ(road->current->accepted->device->id, d.id);
    EXPECT_EQ(road->current->accepted->device->key, d.key);
    EXPECT_FALSE(road->current->accepted->isOwner);
    EXPECT_FALSE(road->current->accepted->isGuest);
    EXPECT_EQ(road->current->accepted->key, pairingAcceptance().key) << "the handshake's key stays";
    EXPECT_TRUE(log.contains("a new device was paired"));

    leave();
    pairing->removeAllDevices();
  }
}

TEST_F(LoginPairingTest, AnOwnerWhoEndsTheSessionWhenToldOfThePairingLeavesNothingBehind) {
  // Either callback may end the session; the pairing then neither lets the
  // viewer in nor leaves an acceptance behind on the ended session.
  for (bool onWindow : {true, false}) {
    SCOPED_TRACE(onWindow ? "told that the window closed" : "told of the new device");
    road->onClosed = [this, onWindow] {
      if (onWindow) road->endSession("disconnected from the menu");
    };
    road->onPaired = [this, onWindow] {
      if (!onWindow) road->endSession("disconnected from the menu");
    };
    openWindow();
    const auto g = join("s1", pairingAcceptance());
    step->handlePair("Work laptop", g);
    dispatcher.runUntilIdle();

    EXPECT_EQ(pairing->devices().size(), 1u) << "the device was stored before";
    EXPECT_FALSE(road->current->accepted);
    EXPECT_FALSE(road->current->gate.value());
    EXPECT_TRUE(road->letInto.empty());
    pairing->removeAllDevices();
  }
}

TEST_F(LoginPairingTest, APairingWithoutAUsableWindowEndsTheSession) {
  struct Case {
    const char* name;
    std::optional<PairingWindow> window;
  };
  PairingWindow used("ABCD2345", now());
  for (int i = 0; i < 3; ++i) used.recordFailure();
  const Case cases[] = {
      {"no window", std::nullopt},
      {"expired", PairingWindow("ABCD2345", now() - 120)},
      {"three wrong proofs", used},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    road->said.clear();
    const auto g = join("s1", pairingAcceptance());
    road->window = c.window;
    step->handlePair("Laptop", g);
    EXPECT_EQ(road->said, (std::vector<std::string>{"notice:pairing-closed", "drop-viewer"}));
    EXPECT_EQ(road->ended.back(), "pairing window closed before it finished");
    EXPECT_TRUE(pairing->devices().empty());
    EXPECT_TRUE(road->letInto.empty());
  }
}

TEST_F(LoginPairingTest, ADeviceThatCannotBeStoredAnswersPairingFailedAndLeavesTheWindowOpen) {
  for (int i = 0; i < 20; ++i) pairing->addDevice("Device " + std::to_string(i), now());
  openWindow();
  auto g = join("s1", pairingAcceptance());
  step->handlePair("One too many", g);
  EXPECT_EQ(road->said, (std::vector<std::string>{"notice:pairing-failed", "drop-viewer"}));
  EXPECT_TRUE(log.contains("could not store the new device: "));
  EXPECT_EQ(road->ended.back(), "could not store the new device");
  EXPECT_TRUE(road->window) << "open for another attempt";
  EXPECT_EQ(pairing->devices().size(), 20u);

  pairing->removeAllDevices();
  store->refuseWrites = true;
  road->said.clear();
  g = join("s2", pairingAcceptance());
  step->handlePair("Laptop", g);
  EXPECT_EQ(road->said, (std::vector<std::string>{"notice:pairing-failed", "drop-viewer"}));
  EXPECT_TRUE(road->window);
  EXPECT_TRUE(road->pairedNames.empty());
  EXPECT_TRUE(road->letInto.empty());
}

TEST_F(LoginPairingTest, OnlyAViewerThatProvedAPairingCodePairsOnce) {
  openWindow();
  auto device = pairing->addDevice("Laptop", now());
  for (auto accepted : {guestAcceptance(), ownerAcceptance(), deviceAcceptance(device)}) {
    const auto g = join("s1", accepted);
    step->handlePair("Phone", g);
    step->handlePair("Phone", endedSession());
    EXPECT_TRUE(controlSent().empty());
    leave();
  }
  EXPECT_EQ(pairing->devices().size(), 1u);
  EXPECT_TRUE(road->window);

  const auto g = join("s1", pairingAcceptance());
  road->current->gate.setValue(true);
  step->handlePair("Phone", g);
  EXPECT_EQ(pairing->devices().size(), 1u) << "not once signed in";
}

}  // namespace
