// The viewer's "power" commands: every answer of the host over fakes in
// virtual time (when it comes, what follows it, who gets none), and the
// real lock through a mock logind with a stand-in screen locker, and real
// display sleep on a display without DPMS.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "HostController/SignedInFixture.h"
#include "TessalyCore/Host/SessionState.h"
#include "TessalyCore/HostController/PowerCommands.h"
#include "TessalyLinux/LoginSessionLogind.h"
#include "TessalyLinux/PowerAssertionsLinux.h"
#include "TestSupport/FakePowerAssertions.h"
#include "TestSupport/LogindMock.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/TestScreenLocker.h"
#include "TestSupport/XvfbServer.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

using Texts = std::vector<std::string>;

// A login session whose screen locks at the n-th reading after a lock was
// asked for (0: never), or is locked from the start.
class ScriptedSession final : public LoginSession {
 public:
  ScreenLock screenLock() override {
    std::lock_guard l(mutex);
    if (lockRequests > 0) ++readingsSinceRequest;
    const bool now = locked || (lockRequests > 0 && lockOnReading > 0 && readingsSinceRequest >= lockOnReading);
    return now ? ScreenLock::locked : ScreenLock::unlocked;
  }
  bool lockScreen() override {
    std::lock_guard l(mutex);
    ++lockRequests;
    return true;
  }

  std::mutex mutex;
  bool locked = false;
  int lockOnReading = 0;
  int lockRequests = 0;
  int readingsSinceRequest = 0;
};

class PowerActions : public SignedInFixture {
 protected:
  void SetUp() override {
    makeHost();
    signIn(false);
    host->platform().loginSession = session;
    host->platform().power = power;
    host->platform().inputTrusted = [this] { return trusted; };
    host->setOnRestartApp([this] { restarts.push_back(dispatcher.elapsed()); });
  }

  // The raw "power-result" and "lock" messages the viewer got.
  Texts answers(size_t peer = 0) const {
    Texts out;
    for (const auto& s : peersMade.at(peer)->channel("control")->sent()) {
      auto v = json::parse(s.bytes);
      if (v && ((*v)["t"] == "power-result" || (*v)["t"] == "lock")) out.push_back(json::dump(*v));
    }
    return out;
  }

  std::shared_ptr<ScriptedSession> session = std::make_shared<ScriptedSession>();
  std::shared_ptr<FakePowerAssertions> power = std::make_shared<FakePowerAssertions>();
  bool trusted = true;
  std::vector<Duration> restarts;
};

// As the viewer reads it (the members' order is the encoder's).
std::string result(const std::string& action, bool ok, const std::string& reason = "") {
  const std::string text = R"({"t":"power-result","action":)" + json::dump(json::Value(action)) + R"(,"ok":)" +
                           (ok ? "true" : "false") + (reason.empty() ? "" : R"(,"reason":")" + reason + "\"") + "}";
  return json::dump(*json::parse(text));
}
const std::string lockedMessage = json::dump(*json::parse(R"({"t":"lock","locked":true})"));

TEST_F(PowerActions, AnswersEachCommandAtItsTime) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::string text;
    // The messages sent up to each time after the command.
    std::vector<std::pair<Duration, Texts>> timeline;
  };
  const Case cases[] = {
      {"a text of no action", nullptr, "reboot", {{0ms, {result("reboot", false, "bad-action")}}}},
      {"case counts", nullptr, "Lock", {{0ms, {result("Lock", false, "bad-action")}}}},
      {"a blank counts", nullptr, "lock ", {{0ms, {result("lock ", false, "bad-action")}}}},
      {"no text", nullptr, "", {{0ms, {result("", false, "bad-action")}}}},
      {"lock while locked: at once, nothing posted",
       [this] { session->locked = true; }, "lock", {{0ms, {result("lock", true)}}, {5s, {result("lock", true)}}}},
      {"lock without permission for input",
       [this] { trusted = false; }, "lock", {{0ms, {result("lock", false, "needs-accessibility")}}}},
      {"lock seen at the second reading; the screen-lock watch does not tell it again",
       [this] {
         session->lockOnReading = 2;
         host->hooks().startLockWatch();
       },
       "lock",
       {{599ms, {}}, {600ms, {result("lock", true), lockedMessage}}, {5s, {result("lock", true), lockedMessage}}}},
      {"lock never seen", nullptr, "lock",
       {{2999ms, {}}, {3000ms, {result("lock", false, "failed")}}, {6s, {result("lock", false, "failed")}}}},
      {"display-off", nullptr, "display-off", {{0ms, {result("display-off", true)}}}},
      {"display-off that does not take",
       [this] { power->sleeps = false; }, "display-off",
       {{0ms, {result("display-off", false, "failed")}}}},
      {"display-off without power management",
       [this] { host->platform().power = nullptr; }, "display-off",
       {{0ms, {result("display-off", false, "failed")}}}},
      {"display-on", nullptr, "display-on", {{0ms, {result("display-on", true)}}}},
      {"display-on without power management",
       [this] { host->platform().power = nullptr; }, "display-on", {{0ms, {result("display-on", true)}}}},
      {"restart-app", nullptr, "restart-app", {{0ms, {result("restart-app", true)}}}},
      {"restart-app without a callback",
       [this] { host->setOnRestartApp(nullptr); }, "restart-app",
       {{0ms, {result("restart-app", true)}}, {1s, {result("restart-app", true)}}}},
  };
  int viewer = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (viewer > 0) {
      // A new session for each case: nothing of the last one reaches it.
      host->endSession("viewer left");
      join("s" + std::to_string(viewer + 1));
      signIn(false);
      session = std::make_shared<ScriptedSession>();
      host->platform().loginSession = session;
      power = std::make_shared<FakePowerAssertions>();
      host->platform().power = power;
      trusted = true;
      host->setOnRestartApp([this] { restarts.push_back(dispatcher.elapsed()); });
    }
    const size_t peer = peersMade.size() - 1;
    ++viewer;
    if (c.setUp) c.setUp();
    const auto start = dispatcher.elapsed();
    host->handlePower(c.text);
    dispatcher.runUntilIdle();
    for (const auto& [at, sent] : c.timeline) {
      dispatcher.advance(start + at - dispatcher.elapsed());
      EXPECT_EQ(answers(peer), sent) << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(at).count() << " ms";
    }
  }
}

TEST_F(PowerActions, WhatEachActionDoes) {
  session->locked = true;
  host->handlePower("lock");
  dispatcher.runAll(10s);
  EXPECT_EQ(session->lockRequests, 0) << "a locked screen is not locked again";
  EXPECT_FALSE(host->viewer().lastLocked) << "nothing new to report";

  session->locked = false;
  trusted = false;
  host->handlePower("lock");
  dispatcher.runAll(10s);
  EXPECT_EQ(session->lockRequests, 0);

  trusted = true;
  session->lockOnReading = 1;
  host->handlePower("lock");
  dispatcher.runAll(10s);
  EXPECT_EQ(session->lockRequests, 1);
  EXPECT_TRUE(host->viewer().lastLocked) << "the lock watch does not report this lock again";

  host->handlePower("display-off");
  dispatcher.runAll(10s);
  EXPECT_EQ(power->sleepRequests.load(), 1);
  host->handlePower("display-on");
  EXPECT_EQ(power->activity, Texts{"Pellora remote session"});

  const auto asked = dispatcher.elapsed();
  host->handlePower("restart-app");
  dispatcher.advance(499ms);
  EXPECT_TRUE(restarts.empty());
  dispatcher.advance(1ms);
  EXPECT_EQ(restarts, std::vector<Duration>{asked + 500ms});
}

TEST_F(PowerActions, DisplayPowerManagementIsGivenBackOnDisplayOnAndWhenTheSessionEnds) {
  host->handlePower("display-off");
  dispatcher.runAll(10s);
  EXPECT_EQ(power->restores.load(), 0) << "asleep until woken or the session ends";
  host->handlePower("display-on");
  EXPECT_EQ(power->restores.load(), 1);

  host->handlePower("display-off");
  dispatcher.runAll(10s);
  host->endSession("viewer left");
  EXPECT_EQ(power->restores.load(), 2);
}

TEST_F(PowerActions, NothingForAViewerNotSignedInOrWithoutPeer) {
  host->viewer().gate.setValue(false);
  host->handlePower("display-on");
  host->handlePower("bogus");
  dispatcher.runAll(1s);
  EXPECT_TRUE(answers().empty());
  EXPECT_TRUE(power->activity.empty());

  host->viewer().gate.setValue(true);
  auto peer = host->viewer().peer;
  host->viewer().peer = nullptr;
  host->handlePower("display-on");
  dispatcher.runAll(1s);
  host->viewer().peer = peer;
  EXPECT_TRUE(answers().empty());
}

TEST_F(PowerActions, AViewerGoneBeforeTheAnswerGetsNoneAndNeitherDoesTheNext) {
  host->handlePower("lock");         // never locks: "failed" would come at 3 s
  host->handlePower("restart-app");  // answered at once
  dispatcher.advance(1s);
  host->endSession("viewer left");
  join("s2");
  signIn(false);
  dispatcher.advance(5s);
  EXPECT_EQ(answers(0), Texts{result("restart-app", true)});
  EXPECT_TRUE(answers(1).empty());
  EXPECT_EQ(restarts.size(), 1u) << "the restart does not depend on the session";

  // A display-off whose session ends before the global queue ran.
  host->handlePower("display-off");
  host->endSession("viewer left");
  join("s3");
  signIn(false);
  dispatcher.runAll(5s);
  EXPECT_TRUE(answers(2).empty());
  EXPECT_EQ(power->sleepRequests.load(), 1) << "the display slept, the answer was dropped";
}

// A real lock: logind's Session.Lock on a mock logind, and a stand-in for
// the desktop's screen locker that sets the session's LockedHint when
// logind tells it to lock.
class PowerActionsLogind : public PowerActions {
 protected:
  void SetUp() override {
    if (auto why = LogindMock::unavailable()) TESSALY_SKIP_WITHOUT(*why);
    ASSERT_FALSE(bus.address().empty());
    logind = std::make_unique<LogindMock>(bus);
    ASSERT_TRUE(logind->running());
    path = logind->addSession("c7", 4343, "tester", true);
    LoginSessionLogind::Options options;
    options.busAddress = bus.address();
    options.uid = 4343;
    options.timeout = std::chrono::seconds(20);
    PowerActions::SetUp();
    host->platform().loginSession = std::make_shared<LoginSessionLogind>(options);
  }

  PrivateBus bus;
  std::unique_ptr<LogindMock> logind;
  std::string path;
};

TEST_F(PowerActionsLogind, LockGoesThroughLogindToTheScreenLocker) {
  {
    TestScreenLocker locker(bus.address(), path);
    ASSERT_TRUE(locker.listening());
    host->handlePower("lock");
    dispatcher.runUntilIdle();
    // The locker works on its own thread: wait for it, then read.
    ASSERT_TRUE(locker.waitForLocks(1, 20s));
    dispatcher.advance(PowerCommands::lockReadingInterval);
    EXPECT_EQ(answers(), (Texts{result("lock", true), lockedMessage}));
  }
  logind->setLockedHint(path, false);
  host->handlePower("lock");
  dispatcher.runAll(10s);
  EXPECT_EQ(answers().back(), result("lock", false, "failed")) << "no locker: logind's request goes nowhere";
}

TEST_F(PowerActions, DisplayOffFailsWhereTheServerHasNoDpms) {
  XvfbServer xvfb(64, 64);
  if (!xvfb.ok()) TESSALY_SKIP_WITHOUT("no Xvfb: " + xvfb.error());
  PowerAssertionsLinux::Options options;
  options.displayName = xvfb.display();
  host->platform().power = std::make_shared<PowerAssertionsLinux>(options);
  host->handlePower("display-off");
  dispatcher.runUntilIdle();
  EXPECT_EQ(answers(), Texts{result("display-off", false, "failed")});
}

}  // namespace
