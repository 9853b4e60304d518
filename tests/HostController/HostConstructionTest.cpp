// Building a host in each mode, its channels and their summaries.
#include "HostController/HostFixture.h"
#include "TestSupport/HostInside.h"
#include "TestSupport/LogAudit.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class HostConstruction : public HostFixture {};

TEST_F(HostConstruction, ASupportHostHasOneFirebaseChannelInSupportModeGuestAccessOnAndNothingStarted) {
  auto host = support();

  ASSERT_EQ(inside(*host).channels().all().size(), 1u);
  EXPECT_EQ(inside(*host).channels().all()[0]->kind, Channel::Kind::firebase);
  EXPECT_TRUE(relays.empty()) << "the placeholder home relay is never built";
  ASSERT_EQ(firebaseSettings.size(), 1u);
  const auto& s = firebaseSettings[0];
  EXPECT_EQ(s.deviceId, "555000111");
  EXPECT_EQ(s.name, "");
  EXPECT_EQ(s.mode, FirebaseSignalClient::Mode::support);
  EXPECT_EQ(s.platform, "mac");
  EXPECT_EQ(s.version, "");
  EXPECT_EQ(s.secrets, nullptr);
  EXPECT_TRUE(firebases[0]->wired());
  EXPECT_EQ(firebases[0]->starts, 0);

  EXPECT_TRUE(host->isSupport());
  EXPECT_EQ(host->deviceId(), "555000111");
  EXPECT_TRUE(host->tempAccess().guest);
  EXPECT_EQ(host->status(), HostStatus::stopped());
  EXPECT_EQ(host->watcherCount(), 0);
  EXPECT_EQ(host->viewerCount(), 0);
  EXPECT_TRUE(host->watcherNames().empty());
  EXPECT_FALSE(host->guestConnected());
  EXPECT_FALSE(host->isUnlockAllowed());
  EXPECT_FALSE(host->started());
  // Turning guest access on at construction announces nothing.
  EXPECT_EQ(tempChanges, 0);
  EXPECT_FALSE(inside(*host).tempKeeper().announced());
  EXPECT_TRUE(firebases[0]->sent.empty());
  EXPECT_TRUE(statuses.empty());
}

// The password handed to a support host: kept as its six digits when it
// normalises, otherwise a generated password with a 600 s life and a warning
// that never carries what was given.
TEST_F(HostConstruction, TheSupportPasswordIsKeptAsItsNormalisedDigitsOrReplaced) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> kept;  // none: a generated password
    bool warned;
  };
  const Case cases[] = {
      {"482913", "482913", false},
      {"482 913", "482913", false},
      {"482-913\n", "482913", false},
      {" 4 8 2 9 1 3 ", "482913", false},
      {std::nullopt, std::nullopt, false},
      {"48291", std::nullopt, true},
      {"4829130", std::nullopt, true},
      {"48a913", std::nullopt, true},
      {"\xef\xbc\x94\xef\xbc\x98\xef\xbc\x92\xef\xbc\x99\xef\xbc\x91\xef\xbc\x93", std::nullopt, true},  // full-width digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("(none)"));
    if (c.kept) usedSecret(*c.kept);
    LogCapture lines;
    const Date built = Date::now(dispatcher.wallClock());
    auto host = support(c.given);
    const auto& p = host->tempPassword();
    if (c.kept) {
      EXPECT_EQ(p.value, *c.kept);
      EXPECT_TRUE(p.isFixed);
      EXPECT_EQ(p.expires, Date::distantFuture());
    } else {
      EXPECT_EQ(p.value.size(), 6u);
      EXPECT_FALSE(p.isFixed);
      EXPECT_EQ(p.expires, built + 600);
    }
    EXPECT_EQ(p.failures, 0);
    EXPECT_FALSE(p.lockedUntil);
    bool warned = false;
    for (const auto& e : lines.entries()) {
      if (e.line.find("temporary password") != std::string::npos) warned = true;
      if (c.given) {
        EXPECT_EQ(e.line.find(*c.given), std::string::npos) << e.line;
      }
      EXPECT_EQ(e.line.find(p.value), std::string::npos) << e.line;
    }
    EXPECT_EQ(warned, c.warned);
  }
}

TEST_F(HostConstruction, AMacHostBuildsHomeRelayAndFirebaseChannelsInOrder) {
  auto host = mac(true, true);
  ASSERT_EQ(inside(*host).channels().all().size(), 3u);
  EXPECT_EQ(inside(*host).channels().all()[0]->kind, Channel::Kind::home);
  EXPECT_EQ(inside(*host).channels().all()[1]->kind, Channel::Kind::relay);
  EXPECT_EQ(inside(*host).channels().all()[2]->kind, Channel::Kind::firebase);
  EXPECT_FALSE(host->isSupport());
  EXPECT_FALSE(host->tempAccess().guest);
  EXPECT_FALSE(host->tempPassword().isFixed);

  ASSERT_EQ(relaySettings.size(), 2u);
  EXPECT_EQ(relaySettings[0].url, "wss://home.example/ws");
  EXPECT_EQ(relaySettings[0].secret, std::nullopt);
  EXPECT_EQ(relaySettings[0].name, "test-host");
  EXPECT_EQ(relaySettings[0].deviceId, "123456789");
  EXPECT_EQ(relaySettings[1].url, "wss://relay.example/ws");
  EXPECT_EQ(relaySettings[1].secret, (Bytes{1, 2, 3}));
  ASSERT_EQ(firebaseSettings.size(), 1u);
  EXPECT_EQ(firebaseSettings[0].mode, FirebaseSignalClient::Mode::mac);
  EXPECT_EQ(firebaseSettings[0].name, "test-host");
  EXPECT_EQ(firebaseSettings[0].platform, "mac");
  EXPECT_EQ(firebaseSettings[0].version, "1.2.3");
  EXPECT_EQ(host->firebaseClient(), nullptr) << "a fake transport is no Firebase client";

  auto bare = mac(false, false);
  ASSERT_EQ(inside(*bare).channels().all().size(), 1u);
  EXPECT_EQ(bare->remoteSummary(), std::nullopt);
  EXPECT_EQ(bare->firebaseSummary(), std::nullopt);
}

TEST_F(HostConstruction, SummariesFollowTheChannelsStateAndLastError) {
  auto host = mac(true, true);
  auto& relay = *relays[1];
  EXPECT_EQ(host->remoteSummary(), "Connecting\u2026");
  relay.play(State::ready);
  EXPECT_EQ(host->remoteSummary(), "Connected");

  SignalMessage refused("error");
  refused.code = "unauthorized";
  relay.play(refused);
  EXPECT_EQ(host->remoteSummary(), "The relay refused this computer's secret");
  relay.play(State::connecting);
  EXPECT_EQ(host->remoteSummary(), "The relay refused this computer's secret") << "even while it reconnects";

  relay.play(SignalMessage("error"));
  EXPECT_EQ(host->remoteSummary(), "Relay error: unknown");
  relay.play(SignalMessage("host-ready"));
  EXPECT_EQ(host->remoteSummary(), "Connecting\u2026") << "host-ready clears the error; the state is still connecting";
  EXPECT_EQ(host->firebaseSummary(), "Connecting\u2026");
}

TEST_F(HostConstruction, AReplacedRelayStartsAtOnceOnlyOnAStartedHost) {
  auto host = mac(false, false);
  host->setRemote(RemoteRelay{"wss://one.example", Bytes{9}});
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_EQ(relays[1]->starts, 0);
  EXPECT_EQ(remoteChanges, 1);

  host->start();
  EXPECT_EQ(relays[0]->starts, 1);
  EXPECT_EQ(relays[1]->starts, 1);
  host->setRemote(RemoteRelay{"wss://two.example", Bytes{8}});
  ASSERT_EQ(relays.size(), 3u);
  EXPECT_EQ(relays[1]->stops, 1) << "the old relay is stopped";
  EXPECT_EQ(relays[2]->starts, 1) << "the new one starts at once";
  ASSERT_EQ(inside(*host).channels().all().size(), 2u);
  EXPECT_EQ(inside(*host).channels().all()[1]->client, relays[2]);

  host->setRemote(std::nullopt);
  EXPECT_EQ(relays[2]->stops, 1);
  EXPECT_EQ(inside(*host).channels().all().size(), 1u);
  EXPECT_EQ(remoteChanges, 3);
}

TEST_F(HostConstruction, AMacHostWithoutRelayTransportsIsRefused) {
  auto p = platform();
  p.transports.relay = nullptr;
  EXPECT_THROW(HostController::make(p, "123456789", "wss://home.example/ws", std::nullopt, std::nullopt, pairing,
                                    nullptr),
               std::invalid_argument);
}

}  // namespace
