// Lock-screen unlock and the screen-lock watch over fakes in virtual time:
// the order of the checks, the rate limit, typing only into a screen that
// is still locked, one attempt at a time, and what the viewer hears.
#include <mutex>

#include "HostController/SignedInFixture.h"
#include "TessalyCore/Support/UnicodeText.h"
#include "TestSupport/LogAudit.h"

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

class LockScreen : public SignedInFixture {
 protected:
  static constexpr const char* password = "Ab1!Пароль";

  void SetUp() override {
    usedSecret(password);
    makeHost();
    signIn(false);
    host->setIsUnlockAllowed([this] { return allowed; });
    host->platform().eventPoster = locker;
    setLocked(true);
  }

  void setLocked(bool locked) {
    std::lock_guard lock(login->mutex);
    login->locked = locked;
  }

  std::vector<std::string> results(size_t peer = 0) const {
    std::vector<std::string> out;
    for (const auto& m : sentToViewer("unlock-result", peer))
      out.push_back(m["ok"].get<bool>() ? "ok" : m["reason"].get<std::string>());
    return out;
  }

  // Advances in 1 ms steps until the viewer has `n` answers; the time taken.
  Duration untilAnswers(size_t n, size_t peer = 0, Duration limit = 30s) {
    const auto start = dispatcher.elapsed();
    while (results(peer).size() < n && dispatcher.elapsed() - start < limit) dispatcher.advance(1ms);
    return dispatcher.elapsed() - start;
  }

  bool allowed = true;
  std::shared_ptr<FakeLocker> locker = std::make_shared<FakeLocker>(login, password);
};

TEST_F(LockScreen, ChecksComeInOrderAndOnlyTypedAttemptsCount) {
  // Not allowed wins over everything else.
  allowed = false;
  host->hooks().handleUnlock("");
  setLocked(false);
  host->hooks().handleUnlock(password);
  dispatcher.runUntilIdle();
  EXPECT_EQ(results(), (std::vector<std::string>{"disabled", "disabled"}));

  // Not locked wins over a bad text, and counts nothing.
  allowed = true;
  for (int i = 0; i < 5; ++i) host->hooks().handleUnlock(i == 0 ? "" : "wrong");
  dispatcher.runUntilIdle();
  EXPECT_EQ(results().size(), 7u);
  EXPECT_EQ(results().back(), "not-locked");

  setLocked(true);
  for (const char* bad : {"", "tab\there", "del\x7f", "line\n"}) host->hooks().handleUnlock(bad);
  host->hooks().handleUnlock(std::string(129, 'x'));
  dispatcher.runUntilIdle();
  auto r = results();
  EXPECT_EQ(std::vector<std::string>(r.end() - 5, r.end()), std::vector<std::string>(5, "bad-text"));
  EXPECT_EQ(locker->keys, 0);

  // Three attempts in a minute are typed; the fourth is refused.
  for (int i = 0; i < 4; ++i) host->hooks().handleUnlock("wrong");
  dispatcher.runUntilIdle();
  EXPECT_EQ(results().back(), "too-many");
  untilAnswers(16);
  r = results();
  EXPECT_EQ(std::vector<std::string>(r.end() - 3, r.end()), std::vector<std::string>(3, "failed"));
  EXPECT_EQ(locker->returns, 3);

  // Once the first is a minute old, the next is allowed again, also for
  // the next viewer of this host.
  dispatcher.advance(60s);
  host->endSession("test");
  join("s2");
  signIn(false);
  host->hooks().handleUnlock(password);
  untilAnswers(1, 1);
  EXPECT_EQ(results(1), std::vector<std::string>{"ok"});
}

TEST_F(LockScreen, TheRightPasswordIsTypedExactlyAndLockFalseComesFirst) {
  const std::string flag = "\U0001F1E9\U0001F1EA";
  const std::string text = std::string(password) + flag;
  usedSecret(text);
  locker = std::make_shared<FakeLocker>(login, text);
  host->platform().eventPoster = locker;
  const size_t n = UnicodeText::characterCount(text);

  host->hooks().handleUnlock(text);
  const Duration took = untilAnswers(1);
  EXPECT_EQ(locker->everything, UnicodeText::scalars(text));
  EXPECT_EQ(locker->returns, 1);
  EXPECT_GE(took, 800ms + n * 12ms + 80ms + 300ms);
  EXPECT_LE(took, 800ms + n * 12ms + 80ms + 300ms + 10ms);
  EXPECT_EQ(typesSentToViewer().back(), "unlock-result");
  auto locks = sentToViewer("lock");
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0]["locked"], false);
  auto types = typesSentToViewer();
  EXPECT_EQ(types[types.size() - 2], "lock");
  EXPECT_EQ(results(), std::vector<std::string>{"ok"});
  EXPECT_FALSE(log.contains(password));
}

TEST_F(LockScreen, AWrongPasswordFailsAfterFourteenReadings) {
  host->hooks().handleUnlock("wrong");
  const Duration took = untilAnswers(1);
  EXPECT_EQ(results(), std::vector<std::string>{"failed"});
  EXPECT_GE(took, 800ms + 5 * 12ms + 80ms + 14 * 300ms);
  EXPECT_LE(took, 800ms + 5 * 12ms + 80ms + 14 * 300ms + 10ms);
  EXPECT_TRUE(sentToViewer("lock").empty());
}

TEST_F(LockScreen, AScreenUnlockedBeforeTypingGetsNothingAndCountsNoAttempt) {
  // More than the limit's three attempts within the minute, each found
  // unlocked when its turn came.
  for (size_t i = 1; i <= 4; ++i) {
    setLocked(true);
    host->hooks().handleUnlock(password);
    dispatcher.advance(400ms);
    setLocked(false);
    untilAnswers(i);
  }
  EXPECT_EQ(results(), std::vector<std::string>(4, "not-locked"));
  EXPECT_EQ(locker->keys, 0);

  // None of them counted: the next attempt, in the same minute, is typed.
  setLocked(true);
  host->hooks().handleUnlock(password);
  untilAnswers(5);
  EXPECT_EQ(results().back(), "ok");
  EXPECT_EQ(locker->returns, 1);
}

TEST_F(LockScreen, TwoQuickAttemptsTypeOneAfterTheOther) {
  host->hooks().handleUnlock(password);
  dispatcher.advance(5ms);
  host->hooks().handleUnlock("other-text");
  untilAnswers(2);
  EXPECT_EQ(results(), (std::vector<std::string>{"ok", "not-locked"}));
  // The second typed nothing into the unlocked desktop.
  EXPECT_EQ(locker->everything, UnicodeText::scalars(password));
  EXPECT_EQ(locker->returns, 1);
}

TEST_F(LockScreen, AViewerGoneBeforeTheAnswerGetsNoneAndNeitherDoesTheNext) {
  host->hooks().handleUnlock(password);
  dispatcher.advance(900ms);
  host->endSession("viewer left");
  join("s2");
  signIn(false);
  dispatcher.advance(10s);
  EXPECT_TRUE(sentToViewer("unlock-result", 0).empty());
  EXPECT_TRUE(sentToViewer("unlock-result", 1).empty());
  EXPECT_TRUE(sentToViewer("lock", 1).empty());
}

TEST_F(LockScreen, TheWatchTellsEachChangeOnceWithinTwoSeconds) {
  host->hooks().startLockWatch();
  dispatcher.advance(2s);
  EXPECT_TRUE(sentToViewer("lock").empty());
  setLocked(false);
  dispatcher.advance(2s);
  setLocked(true);
  dispatcher.advance(2s);
  dispatcher.advance(2s);
  auto locks = sentToViewer("lock");
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_EQ(locks[0]["locked"], false);
  EXPECT_EQ(locks[1]["locked"], true);

  // An unlock by typing is told once, by the answer's "lock".
  host->hooks().handleUnlock(password);
  untilAnswers(1);
  dispatcher.advance(4s);
  locks = sentToViewer("lock");
  ASSERT_EQ(locks.size(), 3u);
  EXPECT_EQ(locks[2]["locked"], false);

  // A closed gate or an ended session stops the telling.
  host->endSession("test");
  setLocked(true);
  dispatcher.advance(4s);
  EXPECT_EQ(sentToViewer("lock").size(), 3u);
}

}  // namespace
