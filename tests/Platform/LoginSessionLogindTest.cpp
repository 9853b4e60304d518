#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "TessalyCore/Host/SessionState.h"
#include "TessalyLinux/LoginSessionLogind.h"
#include "TestSupport/LogindMock.h"
#include "TestSupport/RequiredEnvironment.h"

using namespace tessaly;
using Lock = SessionState::Lock;

namespace {

class LoginSessionLogindTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::LogindMock::unavailable()) TESSALY_SKIP_WITHOUT(*why);
    ASSERT_FALSE(bus.address().empty()) << "the private bus did not start";
  }
  LoginSessionLogind::Options options(const std::string& session = "") const {
    LoginSessionLogind::Options o;
    o.busAddress = bus.address();
    o.uid = uid;
    o.sessionId = session;
    o.timeout = std::chrono::seconds(20);  // the mock may be slow on a busy machine
    return o;
  }
  test::PrivateBus bus;
  const uid_t uid = 4242;
};

TEST_F(LoginSessionLogindTest, FollowsTheSessionsLockedHint) {
  test::LogindMock logind(bus);
  ASSERT_TRUE(logind.running());
  const std::string path = logind.addSession("c7", uid, "tester", true);
  ASSERT_FALSE(path.empty());

  for (auto o : {options("c7"), options()}) {  // named session, and found through the user
    LoginSessionLogind session(o);
    EXPECT_EQ(SessionState::screenLock(session), Lock::unlocked);
    EXPECT_FALSE(SessionState::isScreenLocked(session));

    logind.setLockedHint(path, true);
    EXPECT_EQ(SessionState::screenLock(session), Lock::locked);
    EXPECT_TRUE(SessionState::isScreenLocked(session));

    logind.setLockedHint(path, false);
    EXPECT_EQ(SessionState::screenLock(session), Lock::unlocked);
  }
}

TEST_F(LoginSessionLogindTest, PrefersTheUsersActiveSession) {
  test::LogindMock logind(bus);
  ASSERT_TRUE(logind.running());
  logind.addSession("c1", uid, "tester", false);
  const std::string active = logind.addSession("c2", uid, "tester", true);
  logind.setLockedHint(active, true);
  LoginSessionLogind session(options());
  EXPECT_EQ(SessionState::screenLock(session), Lock::locked);
}

TEST_F(LoginSessionLogindTest, ReadingsShareOneBusConnection) {
  test::LogindMock logind(bus);
  ASSERT_TRUE(logind.running());
  logind.addSession("c7", uid, "tester", true);
  LoginSessionLogind session(options());  // found through the user: several calls per reading
  const uint64_t before = bus.connectionsSoFar();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(SessionState::screenLock(session), Lock::unlocked);
  const uint64_t after = bus.connectionsSoFar();
  ASSERT_GT(before, 0u);
  EXPECT_EQ(after - before - 1, 1u);  // the session's, between the two probes'
}

TEST(LoginSessionLogindRestart, ABusThatRestartsIsReadAgain) {
  if (auto why = test::LogindMock::unavailable()) TESSALY_SKIP_WITHOUT(*why);
  char folder[] = "/tmp/tessaly-logind.XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  const std::string socket = std::string(folder) + "/bus";
  LoginSessionLogind::Options o;
  o.uid = 4242;
  o.sessionId = "c7";
  o.timeout = std::chrono::seconds(20);
  auto serve = [&](test::PrivateBus& bus, bool locked) {
    auto logind = std::make_unique<test::LogindMock>(bus);
    EXPECT_TRUE(logind->running());
    logind->setLockedHint(logind->addSession("c7", o.uid, "tester", true), locked);
    return logind;
  };

  auto first = std::make_unique<test::PrivateBus>(socket);
  ASSERT_FALSE(first->address().empty());
  o.busAddress = "unix:path=" + socket;  // without the daemon's ID, which changes
  LoginSessionLogind session(o);
  {
    auto logind = serve(*first, true);
    EXPECT_EQ(SessionState::screenLock(session), Lock::locked);
  }
  // The bus restarts between two readings: the kept connection broke, and
  // the next reading makes a new one.
  first.reset();
  unlink(socket.c_str());
  auto second = std::make_unique<test::PrivateBus>(socket);
  ASSERT_FALSE(second->address().empty());
  {
    auto logind = serve(*second, false);
    EXPECT_EQ(SessionState::screenLock(session), Lock::unlocked);
  }
  // No bus at all: unknown.
  second.reset();
  unlink(socket.c_str());
  EXPECT_EQ(SessionState::screenLock(session), Lock::unknown);
  rmdir(folder);
}

TEST_F(LoginSessionLogindTest, WhatCannotBeReadIsUnknown) {
  {
    // The bus runs but nobody serves logind.
    LoginSessionLogind session(options("c7"));
    EXPECT_EQ(SessionState::screenLock(session), Lock::unknown);
    EXPECT_FALSE(SessionState::isScreenLocked(session));  // the display reading stays "not locked"
  }
  test::LogindMock logind(bus);
  ASSERT_TRUE(logind.running());
  logind.addSession("c7", uid, "tester", true);
  // A session logind does not have, and a user without sessions.
  LoginSessionLogind missing(options("c99"));
  EXPECT_EQ(SessionState::screenLock(missing), Lock::unknown);
  auto other = options();
  other.uid = uid + 1;
  LoginSessionLogind nobody(other);
  EXPECT_EQ(SessionState::screenLock(nobody), Lock::unknown);
  // No bus at all.
  auto gone = options("c7");
  gone.busAddress = "unix:path=/nonexistent/tessaly-bus";
  LoginSessionLogind unreachable(gone);
  EXPECT_EQ(SessionState::screenLock(unreachable), Lock::unknown);
}

}  // namespace
