// Login with the access password and pairing on the control channel: the
// wrong-password counts of a session and across sessions, one check at a
// time, and what a pairing stores, answers and closes.
#include "HostController/Acceptances.h"
#include "HostController/HostFixture.h"
#include "TestSupport/FakeSecretStore.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPassword = "correct horse";

class LoginPairingTest : public HostFixture {
 protected:
  LoginPairingTest() {
    pairing = std::make_shared<PairingStore>(store, 1000);
    host = mac(false, true);
    playSessionStarts(*host);
    host->hooks().becameAuthenticated = [this](const std::weak_ptr<ViewerSession>& g) { letIn.push_back(g.lock()); };
    host->setOnPaired([this](const std::string& name) { paired.push_back(name); });
    host->start();
    relays[0]->comeUp();
    firebases[0]->comeUp();
  }

  void requirePassword() {
    pairing->setPassword(kPassword);
    pairing->setRequirePassword(true);
  }

  // A viewer joins through the Firebase channel, is accepted as `accepted`
  // and has its control channel open; answers the session.
  std::shared_ptr<ViewerSession> join(const std::string& session, Handshake::Accepted accepted) {
    firebases[0]->join(session);
    host->viewer().accepted = std::move(accepted);
    webrtc.record->channel("control")->setState(DataChannelState::open);
    dispatcher.runUntilIdle();
    firebases[0]->clearSent();
    return host->viewerHandle();
  }

  void login(const std::string& password, const std::weak_ptr<ViewerSession>& g) {
    host->hooks().handleLogin(password, g);
    dispatcher.runUntilIdle();
  }

  void leave(const std::string& session) {
    SignalMessage left("peer-left");
    left.session = session;
    firebases[0]->play(left);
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

  // "notice:<code>" and "drop-viewer" sent to viewer sessions.
  std::vector<std::string> said() const {
    std::vector<std::string> out;
    for (const auto& m : firebases[0]->sent) {
      if (!m.session) continue;
      out.push_back(m.t == "notice" ? "notice:" + m.code.value_or("") : m.t);
    }
    return out;
  }

  Date now() { return Date::now(dispatcher.wallClock()); }

  std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
  std::shared_ptr<HostController> host;
  std::vector<std::shared_ptr<ViewerSession>> letIn;
  std::vector<std::string> paired;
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
  EXPECT_TRUE(said().empty());
  EXPECT_TRUE(log.contains("wrong password (2 this session)"));

  login("wrong again", g);
  EXPECT_EQ(controlSent().size(), 2u) << "the third gets no login-failed";
  EXPECT_EQ(said(), (std::vector<std::string>{"notice:auth-failed", "drop-viewer"}));
  EXPECT_TRUE(log.contains("session ended: too many wrong passwords"));
  EXPECT_TRUE(letIn.empty());
  EXPECT_EQ(host->loginThrottle().failures, 3);
}

TEST_F(LoginPairingTest, WithoutAnAccessPasswordEveryLoginIsWrong) {
  pairing->setRequirePassword(false);
  store->setText("require-password", "1");  // required, but none was ever set
  const auto g = join("s1", ownerAcceptance());
  login("", g);
  login("anything", g);
  EXPECT_EQ(controlSent().size(), 2u);
  EXPECT_TRUE(letIn.empty());
  EXPECT_TRUE(log.contains("sign-in refused: wrong password after Google sign-in"))
      << "the owner's wrong password is a refusal";
}

TEST_F(LoginPairingTest, ALoginWhileAnotherIsCheckedIsDropped) {
  requirePassword();
  const auto g = join("s1", ownerAcceptance());
  host->hooks().handleLogin("wrong", g);
  host->hooks().handleLogin(kPassword, g);
  dispatcher.runUntilIdle();
  EXPECT_EQ(controlSent(), values({R"({"t":"login-failed","attemptsLeft":2})"}));
  EXPECT_TRUE(letIn.empty());

  login(kPassword, g);
  EXPECT_EQ(letIn, std::vector<std::shared_ptr<ViewerSession>>{g}) << "the next one is checked";
}

TEST_F(LoginPairingTest, FiveWrongPasswordsInARowAcrossSessionsLockLoginsForThirtySeconds) {
  requirePassword();
  auto device = pairing->addDevice("Laptop", now());
  for (auto [session, wrong] : {std::pair{"s1", 2}, std::pair{"s2", 2}}) {
    const auto g = join(session, deviceAcceptance(device));
    for (int i = 0; i < wrong; ++i) login("wrong", g);
    leave(session);
  }
  auto g = join("s3", deviceAcceptance(device));
  login("wrong", g);
  EXPECT_EQ(said(), (std::vector<std::string>{"notice:auth-failed", "drop-viewer"}))
      << "the fifth in a row starts the lock and ends the session";
  EXPECT_TRUE(log.contains("session ended: too many wrong passwords"));

  dispatcher.advance(29s);
  firebases[0]->clearSent();
  g = join("s4", deviceAcceptance(device));
  login(kPassword, g);
  EXPECT_EQ(said(), (std::vector<std::string>{"notice:locked", "drop-viewer"}));
  EXPECT_TRUE(log.contains("sign-in refused: locked after too many wrong passwords"));
  EXPECT_TRUE(log.contains("session ended: locked after wrong passwords"));
  EXPECT_TRUE(letIn.empty()) << "not checked while locked, even when right";

  dispatcher.advance(1s);
  g = join("s5", deviceAcceptance(device));
  login(kPassword, g);
  EXPECT_EQ(letIn, std::vector<std::shared_ptr<ViewerSession>>{g});
  EXPECT_EQ(host->loginThrottle(), LoginThrottle{}) << "a right password resets the count";
}

TEST_F(LoginPairingTest, AChecksOutcomeForAnEndedSessionDoesNothing) {
  requirePassword();
  const auto g = join("s1", ownerAcceptance());
  host->hooks().handleLogin("wrong", g);
  leave("s1");
  dispatcher.runUntilIdle();
  EXPECT_EQ(host->loginThrottle().failures, 0);
  EXPECT_TRUE(said().empty());

  const auto g2 = join("s2", ownerAcceptance());
  login(kPassword, g2);
  EXPECT_EQ(letIn, std::vector<std::shared_ptr<ViewerSession>>{g2}) << "the ended check left no check in flight";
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
    host->viewer().gate.setValue(c.signedIn);
    login(kPassword, g);
    login("wrong", g);
    EXPECT_TRUE(letIn.empty());
    EXPECT_TRUE(controlSent().empty());
    leave("s1");
  }
}

// ---- pairing ----

TEST_F(LoginPairingTest, APairingStoresTheDeviceAnswersItsKeyAndTokenClosesTheWindowAndLetsItIn) {
  for (bool mints : {true, false}) {
    SCOPED_TRACE(mints ? "with a relay token" : "without one");
    firebases[0]->mintsTokens = mints;
    host->beginPairing("ABCD2345", now());
    const auto g = join("s1", pairingAcceptance());
    host->hooks().handlePair("  Work laptop\n", g);

    auto devices = pairing->devices();
    ASSERT_EQ(devices.size(), 1u);
    const auto& d = devices[0];
    EXPECT_EQ(d.name, "Work laptop");
    EXPECT_EQ(d.relayToken, mints ? std::optional<std::string>("token-for-" + d.id) : std::nullopt);
    json::Value expected{{"t", "paired"}, {"id", d.id}, {"key", Base64URL::encode(d.key)}};
    if (mints) expected["token"] = "token-for-" + d.id;
    EXPECT_EQ(controlSent(), std::vector<json::Value>{expected});
    EXPECT_FALSE(host->pairingWindow());
    EXPECT_EQ(firebases[0]->sentTypes(), std::vector<std::string>{"pairing-closed"});
    EXPECT_EQ(paired.back(), "Work laptop");
    EXPECT_EQ(letIn.back(), g);
    ASSERT_TRUE(host->viewer().accepted);
    ASSERT_TRUE(host->viewer().accepted->device);
    EXPECT_EQ(host->viewer().accepted->device->id, d.id);
    EXPECT_EQ(host->viewer().accepted->device->key, d.key);
    EXPECT_FALSE(host->viewer().accepted->isOwner);
    EXPECT_FALSE(host->viewer().accepted->isGuest);
    EXPECT_EQ(host->viewer().accepted->key, pairingAcceptance().key) << "the handshake's key stays";
    EXPECT_TRUE(log.contains("a new device was paired"));

    leave("s1");
    pairing->removeAllDevices();
  }
}

TEST_F(LoginPairingTest, AnOwnerWhoEndsTheSessionWhenToldOfThePairingLeavesNothingBehind) {
  // Either callback may end the session; the pairing then neither lets the
  // viewer in nor leaves an acceptance behind on the ended session.
  for (bool onWindow : {true, false}) {
    SCOPED_TRACE(onWindow ? "told that the window closed" : "told of the new device");
    host->setOnPairingChanged([this, onWindow](const std::optional<PairingWindow>& window) {
      if (onWindow && !window) host->disconnectViewer();
    });
    host->setOnPaired([this, onWindow](const std::string& name) {
      paired.push_back(name);
      if (!onWindow) host->disconnectViewer();
    });
    host->beginPairing("ABCD2345", now());
    const auto g = join("s1", pairingAcceptance());
    host->hooks().handlePair("Work laptop", g);
    dispatcher.runUntilIdle();

    EXPECT_EQ(pairing->devices().size(), 1u) << "the device was stored before";
    EXPECT_FALSE(host->viewer().accepted);
    EXPECT_FALSE(host->viewer().gate.value());
    EXPECT_TRUE(letIn.empty());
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
    firebases[0]->clearSent();
    const auto g = join("s1", pairingAcceptance());
    host->mutablePairingWindow() = c.window;
    host->hooks().handlePair("Laptop", g);
    EXPECT_EQ(said(), (std::vector<std::string>{"notice:pairing-closed", "drop-viewer"}));
    EXPECT_TRUE(log.contains("session ended: pairing window closed before it finished"));
    EXPECT_TRUE(pairing->devices().empty());
    EXPECT_TRUE(letIn.empty());
  }
}

TEST_F(LoginPairingTest, ADeviceThatCannotBeStoredAnswersPairingFailedAndLeavesTheWindowOpen) {
  for (int i = 0; i < 20; ++i) pairing->addDevice("Device " + std::to_string(i), now());
  host->beginPairing("ABCD2345", now());
  auto g = join("s1", pairingAcceptance());
  host->hooks().handlePair("One too many", g);
  EXPECT_EQ(said(), (std::vector<std::string>{"notice:pairing-failed", "drop-viewer"}));
  EXPECT_TRUE(log.contains("could not store the new device: "));
  EXPECT_TRUE(log.contains("session ended: could not store the new device"));
  EXPECT_TRUE(host->pairingWindow()) << "open for another attempt";
  EXPECT_EQ(pairing->devices().size(), 20u);

  pairing->removeAllDevices();
  store->refuseWrites = true;
  firebases[0]->clearSent();
  g = join("s2", pairingAcceptance());
  host->hooks().handlePair("Laptop", g);
  EXPECT_EQ(said(), (std::vector<std::string>{"notice:pairing-failed", "drop-viewer"}));
  EXPECT_TRUE(host->pairingWindow());
  EXPECT_TRUE(paired.empty());
  EXPECT_TRUE(letIn.empty());
}

TEST_F(LoginPairingTest, OnlyAViewerThatProvedAPairingCodePairsOnce) {
  host->beginPairing("ABCD2345", now());
  auto device = pairing->addDevice("Laptop", now());
  for (auto accepted : {guestAcceptance(), ownerAcceptance(), deviceAcceptance(device)}) {
    const auto g = join("s1", accepted);
    host->hooks().handlePair("Phone", g);
    host->hooks().handlePair("Phone", endedSession());
    EXPECT_TRUE(controlSent().empty());
    leave("s1");
  }
  EXPECT_EQ(pairing->devices().size(), 1u);
  EXPECT_TRUE(host->pairingWindow());

  const auto g = join("s1", pairingAcceptance());
  host->viewer().gate.setValue(true);
  host->hooks().handlePair("Phone", g);
  EXPECT_EQ(pairing->devices().size(), 1u) << "not once signed in";
}

}  // namespace
