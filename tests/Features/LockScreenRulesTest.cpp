// The rules of lock-screen unlock and of the black screen's filter: which
// passwords may be typed and how they are cut into keystrokes, the rate
// limit, and what becomes of each input event while the screen is black.
#include <gtest/gtest.h>

#include <string>

#include "TessalyCore/Platform/BlackScreenFilter.h"
#include "TessalyCore/Features/Unlock.h"
#include "TessalyCore/Features/UnlockLimiter.h"

using namespace tessaly;
using namespace std::chrono_literals;

namespace {

std::string repeated(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(Unlock, TakesUpTo128CharactersWithoutControls) {
  const std::string flag = "\U0001F1E9\U0001F1EA";  // one character of two scalars
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"plain", "Secret-1", true},
      {"empty", "", false},
      {"128 characters", repeated("a", 128), true},
      {"129 characters", repeated("a", 129), false},
      {"128 flags count as 128 characters", repeated(flag, 128), true},
      {"129 flags", repeated(flag, 129), false},
      {"Cyrillic and symbols", "Пароль!@#€", true},
      {"tab", "pass\tword", false},
      {"line feed", "pass\n", false},
      {"carriage return", "pass\r", false},
      {"NUL", std::string("pa\0ss", 5), false},
      {"DEL", "pass\x7f", false},
      {"a C1 control is no C0 control", "pass\u0085", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Unlock::valid(c.text), c.valid);
  }
}

TEST(Unlock, EachCharacterIsOneKeystrokeWithAllItsScalars) {
  auto keys = Unlock::keystrokes("aЖ\U0001F1E9\U0001F1EA!");
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0], U"a");
  EXPECT_EQ(keys[1], U"Ж");
  EXPECT_EQ(keys[2], U"\U0001F1E9\U0001F1EA");
  EXPECT_EQ(keys[3], U"!");

  std::string secret = "hunter2";
  Unlock::wipe(secret);
  EXPECT_TRUE(secret.empty());
}

TEST(UnlockLimiter, AllowsThreeWithinAMinuteAndARefusalDoesNotProlongTheWait) {
  UnlockLimiter limiter(3, 60s);
  const MonoTime t0{};
  EXPECT_TRUE(limiter.allow(t0));
  EXPECT_TRUE(limiter.allow(t0 + 10s));
  EXPECT_TRUE(limiter.allow(t0 + 20s));
  EXPECT_FALSE(limiter.allow(t0 + 30s));
  EXPECT_FALSE(limiter.allow(t0 + 59s + 999ms));
  // The first is exactly 60 s old: it no longer counts.
  EXPECT_TRUE(limiter.allow(t0 + 60s));
  EXPECT_FALSE(limiter.allow(t0 + 69s));
  EXPECT_TRUE(limiter.allow(t0 + 70s));
  EXPECT_EQ(limiter.attempts.size(), 3u);
}

TEST(BlackScreenFilter, OwnEventsPassTheChordEndsItAndEverythingElseIsSwallowed) {
  using V = BlackScreenFilter::Verdict;
  using T = InputEventType;
  using M = ModifierMask;
  const M::Bits chord = M::control | M::alt | M::super;
  const uint16_t b = 48, a = 30;  // KEY_B, KEY_A
  struct Case {
    const char* name;
    int64_t userData;
    T type;
    uint16_t key;
    M::Bits held;
    V verdict;
  };
  const Case cases[] = {
      {"own key", BlackScreenFilter::marker, T::keyDown, a, 0, V::pass},
      {"own chord passes as any own event", BlackScreenFilter::marker, T::keyDown, b, chord, V::pass},
      {"own click", BlackScreenFilter::marker, T::leftMouseDown, 0, 0, V::pass},
      {"chord", 0, T::keyDown, b, chord, V::escape},
      {"chord with shift", 0, T::keyDown, b, chord | M::shift, V::escape},
      {"chord on key up", 0, T::keyUp, b, chord, V::drop},
      {"control super B", 0, T::keyDown, b, M::control | M::super, V::drop},
      {"alt super B", 0, T::keyDown, b, M::alt | M::super, V::drop},
      {"B alone", 0, T::keyDown, b, 0, V::drop},
      {"chord on another key", 0, T::keyDown, a, chord, V::drop},
      {"local move", 0, T::mouseMoved, 0, 0, V::drop},
      {"local wheel", 0, T::scrollWheel, 0, 0, V::drop},
      {"another marker", 1, T::keyDown, a, 0, V::drop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BlackScreenFilter::verdict(c.userData, c.type, c.key, c.held), c.verdict);
  }
}

}  // namespace
