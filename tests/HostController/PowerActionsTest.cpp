// The viewer's "power" commands: every answer of the step over fakes of its
// road in virtual time (when it comes, what follows it, who gets none), and
// the real lock through a mock logind with a stand-in screen locker, and
// real display sleep on a display without DPMS.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "HostController/StepViewer.h"
#include "TessalyCore/Host/SessionState.h"
#include "TessalyCore/HostController/LockScreenControl.h"
#include "TessalyCore/HostController/PowerCommands.h"
#include "TessalyLinux/LoginSessionLogind.h"
#include "TessalyLinux/PowerAssertionsLinux.h"
#include "TestSupport/FakeDpms.h"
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

// The displays of a desktop that had DPMS switched off: display sleep as
// the Linux backend makes it, over DPMS in memory, and user activity that
// forces the displays on as the backend does.
class DesktopDisplays final : public PowerAssertions {
 public:
  std::optional<Id> create(Kind, const std::string&) override { return std::nullopt; }
  void release(Id) override {}
  void declareUserActivity(const std::string&) override { FakeDpms(server).forceLevel(DpmsControl::Level::on); }
  bool sleepDisplays() override { return sleep_.sleep(); }
  void restoreDisplayPower() override { sleep_.restore(); }

  DpmsServer server;

 private:
  DisplaySleep sleep_{FakeDpms::openOn(server)};
};

// The host as the power commands see it: the viewer's current session and
// the owner's restart callback (none: nothing happens).
class FakePowerRoad final : public PowerCommands::Road, public LockScreenControl::Road {
 public:
  explicit FakePowerRoad(StepViewer& viewer) : viewer_(viewer) {}
  ViewerSession& current() override { return viewer_.current(); }
  void restartApp() override {
    if (onRestart) onRestart();
  }
  bool unlockAllowed() override { return false; }
  std::shared_ptr<InputInjector> typingInjector() override { return nullptr; }

  std::function<void()> onRestart;

 private:
  StepViewer& viewer_;
};

class PowerActions : public testing::Test {
 protected:
  void SetUp() override {
    road->onRestart = [this] { restarts.push_back(dispatcher.elapsed()); };
    build();
  }

  // The commands over the fakes as they are now.
  void build() { commands = PowerCommands::make(dispatcher, session, power, [this] { return trusted; }, road); }

  // The raw "power-result" and "lock" messages the viewer got.
  Texts answers(size_t peer = 0) const {
    Texts out;
    for (const auto& v : viewer.sent("", peer))
      if (v["t"] == "power-result" || v["t"] == "lock") out.push_back(json::dump(v));
    return out;
  }

  VirtualDispatcher dispatcher;
  StepViewer viewer{dispatcher};
  std::shared_ptr<FakePowerRoad> road = std::make_shared<FakePowerRoad>(viewer);
  std::shared_ptr<ScriptedSession> scripted = std::make_shared<ScriptedSession>();
  // The login session the commands are built with: the scripted one, or
  // another.
  std::shared_ptr<LoginSession> session = scripted;
  std::shared_ptr<FakePowerAssertions> fakePower = std::make_shared<FakePowerAssertions>();
  // The power management the commands are built with: the fake, none, or
  // the real one.
  std::shared_ptr<PowerAssertions> power = fakePower;
  bool trusted = true;
  std::vector<Duration> restarts;
  std::shared_ptr<PowerCommands> commands;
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
  // The screen-lock watch of the case that runs one.
  std::shared_ptr<LockScreenControl> lockWatch;
  const Case cases[] = {
      {"a text of no action", nullptr, "reboot", {{0ms, {result("reboot", false, "bad-action")}}}},
      {"case counts", nullptr, "Lock", {{0ms, {result("Lock", false, "bad-action")}}}},
      {"a blank counts", nullptr, "lock ", {{0ms, {result("lock ", false, "bad-action")}}}},
      {"no text", nullptr, "", {{0ms, {result("", false, "bad-action")}}}},
      {"lock while locked: at once, nothing posted",
       [this] { scripted->locked = true; }, "lock", {{0ms, {result("lock", true)}}, {5s, {result("lock", true)}}}},
      {"lock without permission for input",
       [this] { trusted = false; }, "lock", {{0ms, {result("lock", false, "needs-accessibility")}}}},
      {"lock seen at the second reading; the screen-lock watch does not tell it again",
       [this, &lockWatch] {
         scripted->lockOnReading = 2;
         lockWatch = LockScreenControl::make(dispatcher, session, power, road);
         lockWatch->startLockWatch();
       },
       "lock",
       {{599ms, {}}, {600ms, {result("lock", true), lockedMessage}}, {5s, {result("lock", true), lockedMessage}}}},
      {"lock never seen", nullptr, "lock",
       {{2999ms, {}}, {3000ms, {result("lock", false, "failed")}}, {6s, {result("lock", false, "failed")}}}},
      {"display-off", nullptr, "display-off", {{0ms, {result("display-off", true)}}}},
      {"display-off that does not take",
       [this] { fakePower->sleeps = false; }, "display-off",
       {{0ms, {result("display-off", false, "failed")}}}},
      {"display-off without power management",
       [this] { power = nullptr; }, "display-off",
       {{0ms, {result("display-off", false, "failed")}}}},
      {"display-on", nullptr, "display-on", {{0ms, {result("display-on", true)}}}},
      {"display-on without power management",
       [this] { power = nullptr; }, "display-on", {{0ms, {result("display-on", true)}}}},
      {"restart-app", nullptr, "restart-app", {{0ms, {result("restart-app", true)}}}},
      {"restart-app without a callback",
       [this] { road->onRestart = nullptr; }, "restart-app",
       {{0ms, {result("restart-app", true)}}, {1s, {result("restart-app", true)}}}},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      // A new session and new fakes for each case: nothing of the last one
      // reaches it.
      viewer.next();
      scripted = std::make_shared<ScriptedSession>();
      session = scripted;
      fakePower = std::make_shared<FakePowerAssertions>();
      power = fakePower;
      trusted = true;
      road->onRestart = [this] { restarts.push_back(dispatcher.elapsed()); };
    }
    first = false;
    const size_t peer = viewer.peerCount() - 1;
    if (c.setUp) c.setUp();
    build();
    const auto start = dispatcher.elapsed();
    commands->handlePower(c.text);
    dispatcher.runUntilIdle();
    for (const auto& [at, sent] : c.timeline) {
      dispatcher.advance(start + at - dispatcher.elapsed());
      EXPECT_EQ(answers(peer), sent) << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(at).count() << " ms";
    }
    lockWatch.reset();
  }
}

TEST_F(PowerActions, WhatEachActionDoes) {
  scripted->locked = true;
  commands->handlePower("lock");
  dispatcher.runAll(10s);
  EXPECT_EQ(scripted->lockRequests, 0) << "a locked screen is not locked again";
  EXPECT_FALSE(viewer.current().lastLocked) << "nothing new to report";

  scripted->locked = false;
  trusted = false;
  commands->handlePower("lock");
  dispatcher.runAll(10s);
  EXPECT_EQ(scripted->lockRequests, 0);

  trusted = true;
  scripted->lockOnReading = 1;
  commands->handlePower("lock");
  dispatcher.runAll(10s);
  EXPECT_EQ(scripted->lockRequests, 1);
  EXPECT_TRUE(viewer.current().lastLocked) << "the lock watch does not report this lock again";

  commands->handlePower("display-off");
  dispatcher.runAll(10s);
  EXPECT_EQ(fakePower->sleepRequests.load(), 1);
  commands->handlePower("display-on");
  EXPECT_EQ(fakePower->activity, Texts{"Pellora remote session"});

  const auto asked = dispatcher.elapsed();
  commands->handlePower("restart-app");
  dispatcher.advance(499ms);
  EXPECT_TRUE(restarts.empty());
  dispatcher.advance(1ms);
  EXPECT_EQ(restarts, std::vector<Duration>{asked + 500ms});
}

TEST_F(PowerActions, TheRestartNeedsTheRoadButNotTheSessionNorTheCommands) {
  commands->handlePower("restart-app");
  viewer.end();
  commands.reset();
  dispatcher.advance(1s);
  EXPECT_EQ(restarts.size(), 1u);

  build();
  commands->handlePower("restart-app");
  road.reset();
  dispatcher.advance(1s);
  EXPECT_EQ(restarts.size(), 1u) << "nobody left to restart";
}

TEST_F(PowerActions, DisplayPowerManagementIsGivenBackOnDisplayOnAndWhenAsked) {
  commands->handlePower("display-off");
  dispatcher.runAll(10s);
  EXPECT_EQ(fakePower->restores.load(), 0) << "asleep until woken or the session ends";
  commands->handlePower("display-on");
  EXPECT_EQ(fakePower->restores.load(), 1);

  commands->handlePower("display-off");
  dispatcher.runAll(10s);
  commands->restoreDisplayPower();
  EXPECT_EQ(fakePower->restores.load(), 2);

  power = nullptr;
  build();
  commands->restoreDisplayPower();  // nothing to give back to
  EXPECT_EQ(fakePower->restores.load(), 2);
}

TEST_F(PowerActions, DisplayPowerComesBackAfterASleepStillUnderWay) {
  struct Case {
    const char* name;
    std::function<void()> giveBack;
    Texts changes;   // of the desktop's DPMS, in order
    Texts answered;  // to the viewer who asked for the sleep
  };
  const Case cases[] = {
      {"display-on", [this] { commands->handlePower("display-on"); },
       {"enable", "force off", "force other", "disable"},
       {result("display-on", true), result("display-off", true)}},
      {"the session's end",
       [this] {
         viewer.end();
         commands->restoreDisplayPower();
       },
       {"enable", "force off", "disable"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    viewer.next();
    const size_t peer = viewer.peerCount() - 1;
    auto desktop = std::make_shared<DesktopDisplays>();
    power = desktop;
    build();
    commands->handlePower("display-off");  // its sleep has not run yet
    c.giveBack();
    dispatcher.runUntilIdle();
    EXPECT_EQ(desktop->server.changes, c.changes);
    EXPECT_FALSE(desktop->server.enabled) << "DPMS as the desktop had it";
    EXPECT_EQ(desktop->server.level, DpmsControl::Level::on) << "the displays are on";
    EXPECT_EQ(answers(peer), c.answered);
  }
}

TEST_F(PowerActions, NothingForAViewerNotSignedInOrWithoutPeer) {
  viewer.current().gate.setValue(false);
  commands->handlePower("display-on");
  commands->handlePower("bogus");
  dispatcher.runAll(1s);
  EXPECT_TRUE(answers().empty());
  EXPECT_TRUE(fakePower->activity.empty());

  viewer.current().gate.setValue(true);
  auto peer = viewer.current().peer;
  viewer.current().peer = nullptr;
  commands->handlePower("display-on");
  dispatcher.runAll(1s);
  viewer.current().peer = peer;
  EXPECT_TRUE(answers().empty());
}

TEST_F(PowerActions, AViewerGoneBeforeTheAnswerGetsNoneAndNeitherDoesTheNext) {
  commands->handlePower("lock");         // never locks: "failed" would come at 3 s
  commands->handlePower("restart-app");  // answered at once
  dispatcher.advance(1s);
  viewer.next();
  dispatcher.advance(5s);
  EXPECT_EQ(answers(0), Texts{result("restart-app", true)});
  EXPECT_TRUE(answers(1).empty());
  EXPECT_EQ(restarts.size(), 1u) << "the restart does not depend on the session";

  // A display-off whose session ends before the global queue ran.
  commands->handlePower("display-off");
  viewer.next();
  dispatcher.runAll(5s);
  EXPECT_TRUE(answers(2).empty());
  EXPECT_EQ(fakePower->sleepRequests.load(), 1) << "the display slept, the answer was dropped";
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
    session = std::make_shared<LoginSessionLogind>(options);
    build();
  }

  PrivateBus bus;
  std::unique_ptr<LogindMock> logind;
  std::string path;
};

TEST_F(PowerActionsLogind, LockGoesThroughLogindToTheScreenLocker) {
  {
    TestScreenLocker locker(bus.address(), path);
    ASSERT_TRUE(locker.listening());
    commands->handlePower("lock");
    dispatcher.runUntilIdle();
    // The locker works on its own thread: wait for it, then read.
    ASSERT_TRUE(locker.waitForLocks(1, 20s));
    dispatcher.advance(PowerCommands::lockReadingInterval);
    EXPECT_EQ(answers(), (Texts{result("lock", true), lockedMessage}));
  }
  logind->setLockedHint(path, false);
  commands->handlePower("lock");
  dispatcher.runAll(10s);
  EXPECT_EQ(answers().back(), result("lock", false, "failed")) << "no locker: logind's request goes nowhere";
}

TEST_F(PowerActions, DisplayOffFailsWhereTheServerHasNoDpms) {
  XvfbServer xvfb(64, 64);
  if (!xvfb.ok()) TESSALY_SKIP_WITHOUT("no Xvfb: " + xvfb.error());
  PowerAssertionsLinux::Options options;
  options.displayName = xvfb.display();
  power = std::make_shared<PowerAssertionsLinux>(options);
  build();
  commands->handlePower("display-off");
  dispatcher.runUntilIdle();
  EXPECT_EQ(answers(), Texts{result("display-off", false, "failed")});
}

}  // namespace
