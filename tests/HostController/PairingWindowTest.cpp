// The pairing window: opening, replacing, expiring and closing it, who
// hears of it; and the removal of paired devices with what it does to the
// viewers.
#include "HostController/Acceptances.h"
#include "HostController/HostFixture.h"
#include "TestSupport/FakeSecretStore.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class PairingWindowTest : public HostFixture {
 protected:
  PairingWindowTest() { pairing = std::make_shared<PairingStore>(store, 1000); }

  // A mac host whose home relay and Firebase channel are up and whose remote
  // relay is still connecting; nothing sent so far.
  std::shared_ptr<HostController> macWithChannels() {
    auto h = mac(true, true);
    h->setOnPairingChanged([this](const std::optional<PairingWindow>& w) { told.push_back(w); });
    h->start();
    relays[0]->comeUp();
    relays[1]->play(State::connecting);
    firebases[0]->comeUp();
    for (auto& c : allChannels()) c->clearSent();
    return h;
  }

  std::vector<FakeSignalTransport*> allChannels() { return {relays[0].get(), relays[1].get(), firebases[0].get()}; }

  Date now() { return Date::now(dispatcher.wallClock()); }

  PairedDevice addDevice(const std::string& name, std::optional<std::string> token) {
    auto d = pairing->addDevice(name, now());
    if (token) pairing->setRelayToken(d.id, *token);
    return *pairing->device(d.id);
  }

  // A viewer on the home relay that signed in with `accepted`.
  void signIn(HostController& h, Handshake::Accepted accepted) {
    playSessionStarts(h);
    relays[0]->join("s1");
    h.viewer().accepted = std::move(accepted);
    playSignIn(h);
    relays[0]->clearSent();
  }

  std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
  std::vector<std::optional<PairingWindow>> told;
};

TEST_F(PairingWindowTest, OpensForItsTimeAndIsAnnouncedOnlyToReadyChannelsThatAreNotTheHomeRelay) {
  auto host = macWithChannels();
  auto window = host->beginPairing("ABCD2345", now());

  EXPECT_EQ(window.code, "ABCD2345");
  EXPECT_EQ(window.expires, now() + 120);
  EXPECT_EQ(host->pairingWindow(), window);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], window);
  EXPECT_TRUE(relays[0]->sent.empty()) << "never the home relay";
  EXPECT_TRUE(relays[1]->sent.empty()) << "not ready";
  ASSERT_EQ(firebases[0]->sentTypes(), std::vector<std::string>{"pairing-open"});
  EXPECT_EQ(firebases[0]->sent[0].seconds, 120);

  dispatcher.advance(119s);
  EXPECT_TRUE(host->pairingWindow());
  dispatcher.advance(1s);
  EXPECT_FALSE(host->pairingWindow());
  EXPECT_EQ(firebases[0]->sentTypes(), (std::vector<std::string>{"pairing-open", "pairing-closed"}));
  EXPECT_TRUE(relays[0]->sent.empty());
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], std::nullopt);
}

TEST_F(PairingWindowTest, WithNoChannelReadyTheWindowIsStillKeptAndTold) {
  auto host = mac(false, true);
  host->setOnPairingChanged([this](const std::optional<PairingWindow>& w) { told.push_back(w); });
  host->beginPairing("ABCD2345", now());
  EXPECT_TRUE(host->pairingWindow());
  EXPECT_EQ(told.size(), 1u);
  EXPECT_TRUE(firebases[0]->sent.empty());
}

TEST_F(PairingWindowTest, ASecondWindowReplacesTheFirstWithoutClosingItAndTheFirstsExpiryNoLongerFires) {
  auto host = macWithChannels();
  host->beginPairing("FIRST234", now());
  dispatcher.advance(60s);
  host->beginPairing("SECOND23", now());
  EXPECT_EQ(firebases[0]->sentTypes(), (std::vector<std::string>{"pairing-open", "pairing-open"}));

  dispatcher.advance(60s);  // the first window's 120 s
  ASSERT_TRUE(host->pairingWindow());
  EXPECT_EQ(host->pairingWindow()->code, "SECOND23");
  EXPECT_EQ(firebases[0]->sentTypes(), (std::vector<std::string>{"pairing-open", "pairing-open"}));

  dispatcher.advance(60s);  // the second's
  EXPECT_FALSE(host->pairingWindow());
  EXPECT_EQ(firebases[0]->sentTypes(), (std::vector<std::string>{"pairing-open", "pairing-open", "pairing-closed"}));
  EXPECT_EQ(told.size(), 3u);
}

TEST_F(PairingWindowTest, CancellingClosesOnceAndWithoutAWindowDoesNothing) {
  auto host = macWithChannels();
  host->cancelPairing();
  EXPECT_TRUE(firebases[0]->sent.empty());
  EXPECT_TRUE(told.empty());

  host->beginPairing("ABCD2345", now());
  host->cancelPairing();
  host->cancelPairing();
  EXPECT_EQ(firebases[0]->sentTypes(), (std::vector<std::string>{"pairing-open", "pairing-closed"}));
  EXPECT_EQ(told.size(), 2u);
  dispatcher.advance(121s);
  EXPECT_EQ(firebases[0]->sent.size(), 2u) << "the cancelled window's expiry does nothing";

  host->beginPairing("ABCD2345", now());
  host->stop();
  EXPECT_FALSE(host->pairingWindow()) << "stop closes the window";
}

TEST_F(PairingWindowTest, RemovingADeviceRevokesItsTokenEverywhereAndDropsTheViewerSignedInAsIt) {
  auto host = macWithChannels();
  auto laptop = addDevice("Laptop", "laptop-token");
  auto phone = addDevice("Phone", std::nullopt);
  signIn(*host, deviceAcceptance(phone));

  host->removeDevice(laptop.id);
  for (auto* c : allChannels()) EXPECT_EQ(c->revoked, std::vector<std::string>{"laptop-token"});
  EXPECT_FALSE(pairing->device(laptop.id));
  EXPECT_EQ(host->status(), HostStatus::active()) << "another device's viewer stays";
  EXPECT_TRUE(relays[0]->sent.empty());

  host->removeDevice(phone.id);
  EXPECT_EQ(firebases[0]->revoked.size(), 1u) << "a device without a token revokes nothing";
  EXPECT_TRUE(pairing->devices().empty());
  EXPECT_EQ(relays[0]->sentTypes(), std::vector<std::string>{"drop-viewer"});
  EXPECT_EQ(relays[0]->sent[0].session, "s1");
  EXPECT_TRUE(log.contains("session ended: device removed"));
  EXPECT_FALSE(host->viewer().peer);
}

TEST_F(PairingWindowTest, RemovingEveryDeviceDisconnectsTheViewerHoweverItSignedIn) {
  for (bool owner : {true, false}) {
    SCOPED_TRACE(owner ? "owner" : "guest");
    relays.clear();
    firebases.clear();
    auto host = macWithChannels();
    addDevice("Laptop", "t1");
    addDevice("Phone", std::nullopt);
    addDevice("Tablet", "t3");
    signIn(*host, owner ? ownerAcceptance() : guestAcceptance());

    host->removeAllDevices();
    EXPECT_EQ(firebases[0]->revoked, (std::vector<std::string>{"t1", "t3"}));
    EXPECT_TRUE(pairing->devices().empty());
    EXPECT_EQ(relays[0]->sentTypes(), std::vector<std::string>{"drop-viewer"});
    EXPECT_FALSE(host->viewer().peer);
  }
}

TEST_F(PairingWindowTest, AStoreThatCannotBeWrittenLeavesTheViewerConnectedAndTellsTheCaller) {
  auto host = macWithChannels();
  auto laptop = addDevice("Laptop", "laptop-token");
  signIn(*host, deviceAcceptance(laptop));
  store->refuseWrites = true;

  EXPECT_THROW(host->removeDevice(laptop.id), std::runtime_error);
  EXPECT_THROW(host->removeAllDevices(), std::runtime_error);
  EXPECT_EQ(firebases[0]->revoked, (std::vector<std::string>{"laptop-token", "laptop-token"}))
      << "revoked before the store refused";
  EXPECT_TRUE(pairing->device(laptop.id));
  EXPECT_TRUE(relays[0]->sent.empty());
  EXPECT_EQ(host->status(), HostStatus::active());
}

}  // namespace
