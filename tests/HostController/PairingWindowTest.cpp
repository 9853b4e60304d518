// The pairing window: opening, replacing, expiring and closing it, who
// hears of it; and the removal of paired devices with what it does to the
// viewers. The keeper runs over a fake road and fake channels.
#include <gtest/gtest.h>

#include "HostController/Acceptances.h"
#include "HostController/HostFixture.h"
#include "TessalyCore/HostController/PairingWindowKeeper.h"
#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/FakeSecretStore.h"
#include "TestSupport/FakeSignalTransport.h"
#include "TestSupport/HostInside.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

// The window the host keeps, who was told of it, and what the keeper asked
// of the primary viewer's session.
class FakePairingWindowRoad final : public PairingWindowKeeper::Road {
 public:
  explicit FakePairingWindowRoad(Executor& main) : session(ViewerSession::make(main)) {}

  std::optional<PairingWindow>& window() override { return kept; }
  void pairingChanged(const std::optional<PairingWindow>& w) override { told.push_back(w); }
  ViewerSession& current() override { return *session; }
  void send(SignalMessage message) override { sent.push_back(message.t); }
  void endSession(const std::string& reason) override { ended.push_back(reason); }
  void disconnectViewer() override { ++disconnects; }

  std::shared_ptr<ViewerSession> session;
  std::optional<PairingWindow> kept;
  std::vector<std::optional<PairingWindow>> told;
  std::vector<std::string> sent, ended;
  int disconnects = 0;
};

class PairingWindowTest : public ::testing::Test {
 protected:
  // The home relay and the Firebase channel are up, the remote relay is
  // still connecting.
  PairingWindowTest() {
    for (auto kind : {Channel::Kind::home, Channel::Kind::relay, Channel::Kind::firebase}) {
      transports.push_back(std::make_shared<FakeSignalTransport>());
      channels.append(std::make_shared<Channel>(kind, transports.back()));
      channels.all().back()->ready = kind != Channel::Kind::relay;
    }
  }

  FakeSignalTransport& home() { return *transports[0]; }
  FakeSignalTransport& remote() { return *transports[1]; }
  FakeSignalTransport& firebase() { return *transports[2]; }

  Date now() { return Date::now(dispatcher.wallClock()); }

  PairedDevice addDevice(const std::string& name, std::optional<std::string> token) {
    auto d = pairing->addDevice(name, now());
    if (token) pairing->setRelayToken(d.id, *token);
    return *pairing->device(d.id);
  }

  VirtualDispatcher dispatcher;
  std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
  std::shared_ptr<PairingStore> pairing = std::make_shared<PairingStore>(store, 1000);
  std::vector<std::shared_ptr<FakeSignalTransport>> transports;
  ChannelSet channels;
  std::shared_ptr<FakePairingWindowRoad> road = std::make_shared<FakePairingWindowRoad>(dispatcher.main());
  std::shared_ptr<PairingWindowKeeper> keeper = PairingWindowKeeper::make(dispatcher.main(), channels, pairing, road);
};

TEST_F(PairingWindowTest, OpensForItsTimeAndIsAnnouncedOnlyToReadyChannelsThatAreNotTheHomeRelay) {
  auto window = keeper->beginPairing("ABCD2345", now());

  EXPECT_EQ(window.code, "ABCD2345");
  EXPECT_EQ(window.expires, now() + 120);
  EXPECT_EQ(road->kept, window);
  ASSERT_EQ(road->told.size(), 1u);
  EXPECT_EQ(road->told[0], window);
  EXPECT_TRUE(home().sent.empty()) << "never the home relay";
  EXPECT_TRUE(remote().sent.empty()) << "not ready";
  ASSERT_EQ(firebase().sentTypes(), std::vector<std::string>{"pairing-open"});
  EXPECT_EQ(firebase().sent[0].seconds, 120);

  dispatcher.advance(119s);
  EXPECT_TRUE(road->kept);
  dispatcher.advance(1s);
  EXPECT_FALSE(road->kept);
  EXPECT_EQ(firebase().sentTypes(), (std::vector<std::string>{"pairing-open", "pairing-closed"}));
  EXPECT_TRUE(home().sent.empty());
  ASSERT_EQ(road->told.size(), 2u);
  EXPECT_EQ(road->told[1], std::nullopt);
}

TEST_F(PairingWindowTest, WithNoChannelReadyTheWindowIsStillKeptAndTold) {
  for (const auto& c : channels.all()) c->ready = false;
  keeper->beginPairing("ABCD2345", now());
  EXPECT_TRUE(road->kept);
  EXPECT_EQ(road->told.size(), 1u);
  EXPECT_TRUE(firebase().sent.empty());
}

TEST_F(PairingWindowTest, ASecondWindowReplacesTheFirstWithoutClosingItAndTheFirstsExpiryNoLongerFires) {
  keeper->beginPairing("FIRST234", now());
  dispatcher.advance(60s);
  keeper->beginPairing("SECOND23", now());
  EXPECT_EQ(firebase().sentTypes(), (std::vector<std::string>{"pairing-open", "pairing-open"}));

  dispatcher.advance(60s);  // the first window's 120 s
  ASSERT_TRUE(road->kept);
  EXPECT_EQ(road->kept->code, "SECOND23");
  EXPECT_EQ(firebase().sentTypes(), (std::vector<std::string>{"pairing-open", "pairing-open"}));

  dispatcher.advance(60s);  // the second's
  EXPECT_FALSE(road->kept);
  EXPECT_EQ(firebase().sentTypes(), (std::vector<std::string>{"pairing-open", "pairing-open", "pairing-closed"}));
  EXPECT_EQ(road->told.size(), 3u);
}

TEST_F(PairingWindowTest, AWindowWithAnotherCodeThatTookThePlaceIsLeftOpenAtTheExpiry) {
  keeper->beginPairing("FIRST234", now());
  road->kept = PairingWindow("OTHER234", now());  // put in place by another hand
  dispatcher.advance(121s);
  ASSERT_TRUE(road->kept);
  EXPECT_EQ(road->kept->code, "OTHER234");
  EXPECT_EQ(firebase().sentTypes(), std::vector<std::string>{"pairing-open"});
}

TEST_F(PairingWindowTest, CancellingClosesOnceAndWithoutAWindowDoesNothing) {
  keeper->closePairing();
  EXPECT_TRUE(firebase().sent.empty());
  EXPECT_TRUE(road->told.empty());

  keeper->beginPairing("ABCD2345", now());
  keeper->closePairing();
  keeper->closePairing();
  EXPECT_EQ(firebase().sentTypes(), (std::vector<std::string>{"pairing-open", "pairing-closed"}));
  EXPECT_EQ(road->told.size(), 2u);
  dispatcher.advance(121s);
  EXPECT_EQ(firebase().sent.size(), 2u) << "the cancelled window's expiry does nothing";
}

TEST_F(PairingWindowTest, OnceTheHostIsGoneTheExpiryDoesNothing) {
  keeper->beginPairing("ABCD2345", now());
  road.reset();
  dispatcher.advance(121s);
  EXPECT_EQ(firebase().sentTypes(), std::vector<std::string>{"pairing-open"});
}

TEST_F(PairingWindowTest, RemovingADeviceRevokesItsTokenEverywhereAndDropsTheViewerSignedInAsIt) {
  auto laptop = addDevice("Laptop", "laptop-token");
  auto phone = addDevice("Phone", std::nullopt);
  road->session->accepted = deviceAcceptance(phone);

  keeper->removeDevice(laptop.id);
  for (const auto& t : transports) EXPECT_EQ(t->revoked, std::vector<std::string>{"laptop-token"});
  EXPECT_FALSE(pairing->device(laptop.id));
  EXPECT_TRUE(road->sent.empty()) << "another device's viewer stays";
  EXPECT_TRUE(road->ended.empty());

  keeper->removeDevice(phone.id);
  EXPECT_EQ(firebase().revoked.size(), 1u) << "a device without a token revokes nothing";
  EXPECT_TRUE(pairing->devices().empty());
  EXPECT_EQ(road->sent, std::vector<std::string>{"drop-viewer"});
  EXPECT_EQ(road->ended, std::vector<std::string>{"device removed"});
}

TEST_F(PairingWindowTest, RemovingEveryDeviceDisconnectsTheViewerHoweverItSignedIn) {
  addDevice("Laptop", "t1");
  addDevice("Phone", std::nullopt);
  addDevice("Tablet", "t3");
  road->session->accepted = ownerAcceptance();

  keeper->removeAllDevices();
  EXPECT_EQ(firebase().revoked, (std::vector<std::string>{"t1", "t3"}));
  EXPECT_TRUE(pairing->devices().empty());
  EXPECT_EQ(road->disconnects, 1);
}

TEST_F(PairingWindowTest, AStoreThatCannotBeWrittenLeavesTheViewerConnectedAndTellsTheCaller) {
  auto laptop = addDevice("Laptop", "laptop-token");
  road->session->accepted = deviceAcceptance(laptop);
  store->refuseWrites = true;

  EXPECT_THROW(keeper->removeDevice(laptop.id), std::runtime_error);
  EXPECT_THROW(keeper->removeAllDevices(), std::runtime_error);
  EXPECT_EQ(firebase().revoked, (std::vector<std::string>{"laptop-token", "laptop-token"}))
      << "revoked before the store refused";
  EXPECT_TRUE(pairing->device(laptop.id));
  EXPECT_TRUE(road->sent.empty());
  EXPECT_TRUE(road->ended.empty());
  EXPECT_EQ(road->disconnects, 0);
}

// ---- on the whole host: its window, its stop, its viewers ----

class PairingWindowOnHost : public HostFixture {
 protected:
  PairingWindowOnHost() { pairing = std::make_shared<PairingStore>(store, 1000); }

  // A mac host whose home relay and Firebase channel are up, with a viewer
  // on the home relay that signed in with `accepted`; nothing sent so far.
  std::shared_ptr<HostController> withViewer(Handshake::Accepted accepted) {
    auto h = mac(false, true);
    h->setOnPairingChanged([this](const std::optional<PairingWindow>& w) { told.push_back(w); });
    h->start();
    relays[0]->comeUp();
    firebases[0]->comeUp();
    playSessionStarts(*h);
    relays[0]->join("s1");
    inside(*h).viewer().accepted = std::move(accepted);
    playSignIn(*h);
    relays[0]->clearSent();
    firebases[0]->clearSent();
    return h;
  }

  std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
  std::vector<std::optional<PairingWindow>> told;
};

TEST_F(PairingWindowOnHost, TheHostKeepsTheWindowTellsItsOwnerAndStopClosesIt) {
  auto host = withViewer(ownerAcceptance());
  auto window = host->beginPairing("ABCD2345", Date::now(dispatcher.wallClock()));
  EXPECT_EQ(host->pairingWindow(), window);
  EXPECT_EQ(firebases[0]->sentTypes(), std::vector<std::string>{"pairing-open"});
  host->stop();
  EXPECT_FALSE(host->pairingWindow()) << "stop closes the window";
  EXPECT_EQ(firebases[0]->sentTypes(), (std::vector<std::string>{"pairing-open", "pairing-closed"}));
  EXPECT_EQ(told, (std::vector<std::optional<PairingWindow>>{window, std::nullopt}));
}

TEST_F(PairingWindowOnHost, RemovingTheViewersDeviceOrEveryDeviceDropsItThroughItsChannel) {
  for (bool every : {false, true}) {
    SCOPED_TRACE(every ? "every device" : "its device");
    relays.clear();
    firebases.clear();
    auto device = pairing->addDevice("Laptop", Date::now(dispatcher.wallClock()));
    auto host = withViewer(deviceAcceptance(device));
    every ? host->removeAllDevices() : host->removeDevice(device.id);
    EXPECT_EQ(relays[0]->sentTypes(), std::vector<std::string>{"drop-viewer"});
    EXPECT_EQ(relays[0]->sent[0].session, "s1");
    EXPECT_TRUE(log.contains(every ? "session ended: disconnected from the menu" : "session ended: device removed"));
    EXPECT_FALSE(inside(*host).viewer().peer);
  }
}

}  // namespace
