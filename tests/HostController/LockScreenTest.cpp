// Lock-screen unlock and the screen-lock watch over fakes of the step's road
// in virtual time: the order of the checks, the rate limit, typing only
// into a screen that is still locked, one attempt at a time, and what the
// viewer hears.
#include <gtest/gtest.h>

#include <mutex>

#include "HostController/FakeLoginSession.h"
#include "HostController/StepViewer.h"
#include "TessalyCore/HostController/LockScreenControl.h"
#include "TessalyCore/Input/InputInjector.h"
#include "TessalyCore/Platform/LoginSession.h"
#include "TessalyCore/Support/UnicodeText.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/RecordingEventPoster.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

// A lock screen: takes the typed characters and unlocks the session when
// Return follows the right password. Counts the keys it saw.
class FakeLocker final : public EventPoster {
 public:
  FakeLocker(std::shared_ptr<FakeLoginSession> session, std::string password)
      : session_(std::move(session)), password_(UnicodeText::scalars(password)) {}

  std::optional<DesktopKey> keyFor(std::string_view code, bool) override {
    return RecordingEventPoster::usualKey(code);
  }
  bool post(const InputEvent& e) override {
    if (e.type != InputEventType::keyDown) return true;
    EXPECT_EQ(e.userData, ownEventMarker);
    ++keys;
    if (e.character != 0) {
      typed += e.character;
      everything += e.character;
      return true;
    }
    if (e.code == "Enter") {
      ++returns;
      std::lock_guard lock(session_->mutex);
      if (typed == password_ && session_->locked == true) session_->locked = false;
      typed.clear();
    }
    return true;
  }

  int keys = 0;
  int returns = 0;
  std::u32string typed;
  std::u32string everything;

 private:
  std::shared_ptr<FakeLoginSession> session_;
  std::u32string password_;
};

// The host as the screen lock sees it: the viewer's current session, the
// owner's permission, and an injector that types into the locker.
class FakeLockScreenRoad final : public LockScreenControl::Road {
 public:
  FakeLockScreenRoad(VirtualDispatcher& dispatcher, StepViewer& viewer) : dispatcher_(dispatcher), viewer_(viewer) {}
  ViewerSession& current() override { return viewer_.current(); }
  bool unlockAllowed() override { return allowed; }
  std::shared_ptr<InputInjector> typingInjector() override {
    if (!injector)
      injector = std::make_shared<InputInjector>(
          dispatcher_, poster, [] { return Rect{0, 0, 1000, 800}; }, [] { return std::vector<Rect>{}; });
    return injector;
  }

  bool allowed = true;
  std::shared_ptr<EventPoster> poster;
  std::shared_ptr<InputInjector> injector;

 private:
  VirtualDispatcher& dispatcher_;
  StepViewer& viewer_;
};

class LockScreen : public testing::Test {
 protected:
  static constexpr const char* password = "Ab1!Пароль";

  void SetUp() override {
    usedSecret(password);
    road->poster = locker;
    setLocked(true);
  }

  void setLocked(bool locked) {
    std::lock_guard lock(login->mutex);
    login->locked = locked;
  }

  std::vector<std::string> results(size_t peer = 0) const {
    std::vector<std::string> out;
    for (const auto& m : viewer.sent("unlock-result", peer))
      out.push_back(m["ok"].get<bool>() ? "ok" : m["reason"].get<std::string>());
    return out;
  }

  // Advances in 1 ms steps until the viewer has `n` answers; the time taken.
  Duration untilAnswers(size_t n, size_t peer = 0, Duration limit = 30s) {
    const auto start = dispatcher.elapsed();
    while (results(peer).size() < n && dispatcher.elapsed() - start < limit) dispatcher.advance(1ms);
    return dispatcher.elapsed() - start;
  }

  VirtualDispatcher dispatcher;
  LogCapture log;
  StepViewer viewer{dispatcher};
  std::shared_ptr<FakeLoginSession> login = std::make_shared<FakeLoginSession>();
  std::shared_ptr<FakeLocker> locker = std::make_shared<FakeLocker>(login, password);
  std::shared_ptr<FakeLockScreenRoad> road = std::make_shared<FakeLockScreenRoad>(dispatcher, viewer);
  std::shared_ptr<LockScreenControl> lock = LockScreenControl::make(dispatcher, login, nullptr, road);
};

TEST_F(LockScreen, ChecksComeInOrderAndOnlyTypedAttemptsCount) {
  // Not allowed wins over everything else.
  road->allowed = false;
  lock->handleUnlock("");
  setLocked(false);
  lock->handleUnlock(password);
  dispatcher.runUntilIdle();
  EXPECT_EQ(results(), (std::vector<std::string>{"disabled", "disabled"}));

  // Not locked wins over a bad text, and counts nothing.
  road->allowed = true;
  for (int i = 0; i < 5; ++i) lock->handleUnlock(i == 0 ? "" : "wrong");
  dispatcher.runUntilIdle();
  EXPECT_EQ(results().size(), 7u);
  EXPECT_EQ(results().back(), "not-locked");

  setLocked(true);
  for (const char* bad : {"", "tab\there", "del\x7f", "line\n"}) lock->handleUnlock(bad);
  lock->handleUnlock(std::string(129, 'x'));
  dispatcher.runUntilIdle();
  auto r = results();
  EXPECT_EQ(std::vector<std::string>(r.end() - 5, r.end()), std::vector<std::string>(5, "bad-text"));
  EXPECT_EQ(locker->keys, 0);

  // Three attempts in a minute are typed; the fourth is refused.
  for (int i = 0; i < 4; ++i) lock->handleUnlock("wrong");
  dispatcher.runUntilIdle();
  EXPECT_EQ(results().back(), "too-many");
  untilAnswers(16);
  r = results();
  EXPECT_EQ(std::vector<std::string>(r.end() - 3, r.end()), std::vector<std::string>(3, "failed"));
  EXPECT_EQ(locker->returns, 3);

  // Once the first is a minute old, the next is allowed again, also for
  // the next viewer of this host.
  dispatcher.advance(60s);
  viewer.next();
  lock->handleUnlock(password);
  untilAnswers(1, 1);
  EXPECT_EQ(results(1), std::vector<std::string>{"ok"});
}

TEST_F(LockScreen, TheRightPasswordIsTypedExactlyAndLockFalseComesFirst) {
  const std::string flag = "\U0001F1E9\U0001F1EA";
  const std::string text = std::string(password) + flag;
  usedSecret(text);
  locker = std::make_shared<FakeLocker>(login, text);
  road->poster = locker;
  const size_t n = UnicodeText::characterCount(text);

  lock->handleUnlock(text);
  const Duration took = untilAnswers(1);
  EXPECT_EQ(locker->everything, UnicodeText::scalars(text));
  EXPECT_EQ(locker->returns, 1);
  EXPECT_GE(took, 800ms + n * 12ms + 80ms + 300ms);
  EXPECT_LE(took, 800ms + n * 12ms + 80ms + 300ms + 10ms);
  EXPECT_EQ(viewer.types().back(), "unlock-result");
  auto locks = viewer.sent("lock");
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0]["locked"], false);
  auto types = viewer.types();
  EXPECT_EQ(types[types.size() - 2], "lock");
  EXPECT_EQ(results(), std::vector<std::string>{"ok"});
  EXPECT_FALSE(log.contains(password));
}

TEST_F(LockScreen, AWrongPasswordFailsAfterFourteenReadings) {
  lock->handleUnlock("wrong");
  const Duration took = untilAnswers(1);
  EXPECT_EQ(results(), std::vector<std::string>{"failed"});
  EXPECT_GE(took, 800ms + 5 * 12ms + 80ms + 14 * 300ms);
  EXPECT_LE(took, 800ms + 5 * 12ms + 80ms + 14 * 300ms + 10ms);
  EXPECT_TRUE(viewer.sent("lock").empty());
}

TEST_F(LockScreen, AScreenUnlockedBeforeTypingGetsNothingAndCountsNoAttempt) {
  // More than the limit's three attempts within the minute, each found
  // unlocked when its turn came.
  for (size_t i = 1; i <= 4; ++i) {
    setLocked(true);
    lock->handleUnlock(password);
    dispatcher.advance(400ms);
    setLocked(false);
    untilAnswers(i);
  }
  EXPECT_EQ(results(), std::vector<std::string>(4, "not-locked"));
  EXPECT_EQ(locker->keys, 0);

  // None of them counted: the next attempt, in the same minute, is typed.
  setLocked(true);
  lock->handleUnlock(password);
  untilAnswers(5);
  EXPECT_EQ(results().back(), "ok");
  EXPECT_EQ(locker->returns, 1);
}

TEST_F(LockScreen, TwoQuickAttemptsTypeOneAfterTheOther) {
  lock->handleUnlock(password);
  dispatcher.advance(5ms);
  lock->handleUnlock("other-text");
  untilAnswers(2);
  EXPECT_EQ(results(), (std::vector<std::string>{"ok", "not-locked"}));
  // The second typed nothing into the unlocked desktop.
  EXPECT_EQ(locker->everything, UnicodeText::scalars(password));
  EXPECT_EQ(locker->returns, 1);
}

TEST_F(LockScreen, AViewerGoneBeforeTheAnswerGetsNoneAndNeitherDoesTheNext) {
  lock->handleUnlock(password);
  dispatcher.advance(900ms);
  viewer.next();
  dispatcher.advance(10s);
  EXPECT_TRUE(viewer.sent("unlock-result", 0).empty());
  EXPECT_TRUE(viewer.sent("unlock-result", 1).empty());
  EXPECT_TRUE(viewer.sent("lock", 1).empty());
}

TEST_F(LockScreen, TheWatchTellsEachChangeOnceWithinTwoSeconds) {
  lock->startLockWatch();
  dispatcher.advance(2s);
  EXPECT_TRUE(viewer.sent("lock").empty());
  setLocked(false);
  dispatcher.advance(2s);
  setLocked(true);
  dispatcher.advance(2s);
  dispatcher.advance(2s);
  auto locks = viewer.sent("lock");
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_EQ(locks[0]["locked"], false);
  EXPECT_EQ(locks[1]["locked"], true);

  // An unlock by typing is told once, by the answer's "lock".
  lock->handleUnlock(password);
  untilAnswers(1);
  dispatcher.advance(4s);
  locks = viewer.sent("lock");
  ASSERT_EQ(locks.size(), 3u);
  EXPECT_EQ(locks[2]["locked"], false);

  // A closed gate or an ended session stops the telling.
  viewer.end();
  setLocked(true);
  dispatcher.advance(4s);
  EXPECT_EQ(viewer.sent("lock").size(), 3u);
}

}  // namespace
