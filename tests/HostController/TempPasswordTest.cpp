// The temporary password and the guest announcements: the 5-second tick,
// failures and lock-out, new passwords on request, the seconds announced.
#include "HostController/HostFixture.h"
#include "TessalyCore/HostController/SecondsLeft.h"
#include "TestSupport/HostInside.h"
#include "TestSupport/LogAudit.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class TempPasswords : public HostFixture {
 protected:
  // A started support host whose Firebase channel is ready, the first
  // (forced) announcement and the reports so far forgotten.
  std::shared_ptr<HostController> readyHost(std::optional<std::string> password) {
    auto host = support(std::move(password));
    host->start();
    firebases[0]->comeUp();
    firebases[0]->clearSent();
    tempChanges = 0;
    return host;
  }
  // What was announced since the last look, as "guest-open 900" or "guest-closed".
  std::vector<std::string> announced() {
    std::vector<std::string> out;
    for (const auto& m : firebases[0]->sent) {
      if (m.t == "guest-open") out.push_back("guest-open " + std::to_string(m.seconds.value_or(-1)));
      if (m.t == "guest-closed") out.push_back(m.seconds ? "guest-closed with seconds" : "guest-closed");
    }
    firebases[0]->clearSent();
    return out;
  }
  Date now() { return Date::now(dispatcher.wallClock()); }
};

// The seconds of a fixed password's "guest-open": from 1.7e9 s to the
// distant future (4001-01-01), counted in whole seconds.
constexpr int64_t fixedSeconds = 64092211200 - 1700000000;

TEST_F(TempPasswords, AFixedPasswordIsAnnouncedEveryFourMinutesAndNeverChanges) {
  usedSecret("482913");
  auto host = readyHost("482913");
  const int64_t at0 = fixedSeconds;
  // The first tick: the forced announcement of "host-ready" was the last, 5 s ago.
  dispatcher.advance(5s);
  EXPECT_TRUE(announced().empty());
  dispatcher.advance(235s);  // 240 s after the last announcement
  EXPECT_EQ(announced(), (std::vector<std::string>{"guest-open " + std::to_string(at0 - 240)}));
  dispatcher.advance(235s);
  EXPECT_TRUE(announced().empty());
  dispatcher.advance(5s);
  EXPECT_EQ(announced(), (std::vector<std::string>{"guest-open " + std::to_string(at0 - 480)}));
  EXPECT_EQ(host->tempPassword().value, "482913");
  EXPECT_EQ(host->tempPassword().expires, Date::distantFuture());
  EXPECT_EQ(tempChanges, 0);
}

TEST_F(TempPasswords, TheFifthFailureClosesGuestAccessAtOnceAndTheFirstTickAfterTheLockOpensIt) {
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed" : "generated");
    firebases.clear();
    auto host = readyHost(fixed ? std::optional<std::string>("482913") : std::nullopt);
    const std::string before = host->tempPassword().value;
    for (int i = 1; i <= 4; ++i) inside(*host).tempKeeper().recordFailure();
    EXPECT_EQ(announced().size(), 4u) << "each failure repeats the open state";
    EXPECT_EQ(host->tempPassword().failures, 4);
    inside(*host).tempKeeper().recordFailure();
    EXPECT_EQ(announced(), (std::vector<std::string>{"guest-closed"}));
    EXPECT_EQ(tempChanges, 5);
    EXPECT_EQ(host->tempPassword().failures, 0);
    EXPECT_EQ(host->tempPassword().lockedUntil, now() + 900);
    EXPECT_EQ(host->tempPassword().value == before, fixed) << "a fixed password keeps its value";
    EXPECT_FALSE(inside(*host).tempKeeper().announced()->open);

    // Ticks at 5, 10, ... 895 s see the same closed state; the one at 900 s
    // finds the lock over. (A generated password has expired by then: a new
    // one is made and announced open.)
    dispatcher.advance(895s);
    EXPECT_TRUE(announced().empty());
    dispatcher.advance(5s);
    auto opened = announced();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].rfind("guest-open ", 0), 0u) << opened[0];
    host->stop();
  }
}

TEST_F(TempPasswords, ANewPasswordOnRequestEndsALockOutAtOnce) {
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed" : "generated");
    firebases.clear();
    auto host = readyHost(fixed ? std::optional<std::string>("482913") : std::nullopt);
    for (int i = 0; i < 5; ++i) inside(*host).tempKeeper().recordFailure();
    ASSERT_TRUE(host->tempPassword().lockedUntil);
    announced();
    tempChanges = 0;
    dispatcher.advance(60s);
    host->refreshTempPassword();
    EXPECT_FALSE(host->tempPassword().lockedUntil);
    EXPECT_TRUE(host->tempPassword().isUsable(now()));
    EXPECT_EQ(host->tempPassword().isFixed, fixed);
    EXPECT_EQ(host->tempPassword().expires, fixed ? Date::distantFuture() : now() + 600);
    EXPECT_EQ(host->tempPassword().value.size(), 6u);
    auto after = announced();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], "guest-open " + std::to_string(fixed ? fixedSeconds - 60 : 600));
    EXPECT_EQ(tempChanges, 1);
    host->stop();
  }
}

TEST_F(TempPasswords, AnExpiredPasswordIsReplacedByTheTickAndAnnounced) {
  auto host = readyHost(std::nullopt);
  const Date built = host->tempPassword().expires - 600;
  const std::string first = host->tempPassword().value;
  usedSecret(first);
  dispatcher.advance(595s);
  EXPECT_EQ(tempChanges, 0);
  EXPECT_EQ(host->tempPassword().value, first);
  dispatcher.advance(5s);  // the tick at the expiry
  EXPECT_EQ(tempChanges, 1);
  EXPECT_EQ(host->tempPassword().expires, built + 1200);
  // Every 240 s while open (360 and 120 s left), then the new password's 600 s.
  EXPECT_EQ(announced(), (std::vector<std::string>{"guest-open 360", "guest-open 120", "guest-open 600"}));
}

TEST_F(TempPasswords, GuestAccessOffIsAnnouncedOnceAndSettingTheSameValueDoesNothing) {
  auto host = readyHost("482913");
  host->setTempAccess(TempAccess(true));
  EXPECT_TRUE(announced().empty());
  EXPECT_EQ(tempChanges, 0);

  host->setTempAccess(TempAccess(false));
  EXPECT_EQ(announced(), (std::vector<std::string>{"guest-closed"}));
  EXPECT_EQ(tempChanges, 1);
  dispatcher.advance(600s);
  EXPECT_TRUE(announced().empty()) << "an unchanged closed state is not repeated";

  // A forced announcement repeats it: a channel that comes up again.
  firebases[0]->comeUp();
  EXPECT_EQ(announced(), (std::vector<std::string>{"guest-closed"}));

  host->setTempAccess(TempAccess(true));
  EXPECT_EQ(announced(), (std::vector<std::string>{"guest-open " + std::to_string(fixedSeconds - 600)}));
}

TEST_F(TempPasswords, AnnouncementsAreStoredWithoutAReadyChannelAndGoOnlyToReadyFirebaseChannels) {
  auto host = support("482913");
  host->start();
  host->refreshTempPassword();
  ASSERT_TRUE(inside(*host).tempKeeper().announced());
  EXPECT_TRUE(inside(*host).tempKeeper().announced()->open);
  EXPECT_TRUE(firebases[0]->sent.empty());

  auto macHost = mac(true, false);
  macHost->start();
  relays[0]->comeUp();
  relays[1]->comeUp();
  macHost->setTempAccess(TempAccess(true));
  EXPECT_TRUE(relays[0]->sentOf("guest-open").empty());
  EXPECT_TRUE(relays[1]->sentOf("guest-open").empty());
}

// The watch code opens guest access too while the primary viewer is signed
// in; its end counts when it is the later one.
TEST_F(TempPasswords, AnOpenWatchCodeKeepsGuestAccessOpen) {
  auto host = mac(false, true);
  playSessionStarts(*host);
  host->start();
  firebases[0]->comeUp();
  firebases[0]->join("s1");
  playSignIn(*host);
  inside(*host).watchCode() = WatchCode("654321", now());
  firebases[0]->clearSent();
  inside(*host).tempKeeper().announce(true, now());
  EXPECT_EQ(announced(), (std::vector<std::string>{"guest-open 3600"}));

  // The session's end takes the code away and announces at once.
  SignalMessage left("peer-left");
  left.session = "s1";
  firebases[0]->play(left);
  EXPECT_FALSE(inside(*host).watchCode());
  EXPECT_EQ(announced(), (std::vector<std::string>{"guest-closed"}));
}

TEST(SecondsLeft, WholeSecondsTruncatedAndNeverBelowOne) {
  const Date now{1700000000.0};
  struct Case {
    Date until;
    int64_t seconds;
  };
  const Case cases[] = {
      {now + 1.5, 1},
      {now + 2.9, 2},
      {now + 0.1, 1},
      {now + 900, 900},
      {now + 899.999, 899},
      {now - 5, 1},
      {Date::distantFuture(), fixedSeconds},
      {Date{1e300}, std::numeric_limits<int64_t>::max()},
      {Date{std::nan("")}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(secondsLeft(c.until, now), c.seconds) << c.until.secondsSince1970;
}

}  // namespace
