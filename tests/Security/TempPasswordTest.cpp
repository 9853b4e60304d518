#include <gtest/gtest.h>

#include <set>

#include "TessalyCore/Security/GuestAnnouncement.h"
#include "TessalyCore/Security/PasswordHasher.h"
#include "TessalyCore/Security/TempAccess.h"
#include "TessalyCore/Security/TempPassword.h"
#include "TessalyCore/Security/WatchCode.h"
#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Support/WallClock.h"
#include "TestSupport/Hex.h"
#include "TestSupport/LogAudit.h"

using namespace tessaly;

namespace {
bool sixDigits(const std::string& s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
}  // namespace

TEST(TempPassword, NormalizeKeepsExactlySixAsciiDigits) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"123456", "123456"},
      {"123 456", "123456"},
      {"123-456", "123456"},
      {"1 2 3 4 5 6", "123456"},
      {"123456\n", "123456"},
      {"\t123\r\n456 ", "123456"},
      {"12\xC2\xA0" "3456", "123456"},        // no-break space
      {"123\xE3\x80\x80" "456", "123456"},    // ideographic space
      {"12345", std::nullopt},
      {"1234567", std::nullopt},
      {"123a56", std::nullopt},
      {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6", std::nullopt},  // Arabic-Indic digits
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96", std::nullopt},  // full width
      {"123_456", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(TempPassword::normalize(typed), expected) << typed;
}

TEST(TempPassword, MatchesTypedFormsAndDisplaysInTwoGroups) {
  const Date t{1000};
  test::usedSecret("482913");
  TempPassword p("482913", t, false);
  EXPECT_TRUE(p.matches("482913"));
  EXPECT_TRUE(p.matches("482-913"));
  EXPECT_TRUE(p.matches(" 482 913\n"));
  EXPECT_FALSE(p.matches("48291"));
  EXPECT_FALSE(p.matches("482914"));
  EXPECT_EQ(TempPassword::display("482913"), "482 913");
  EXPECT_EQ(TempPassword::display("48291"), "48291");
  EXPECT_EQ(TempPassword::display("abcdefg"), "abcdefg");
  EXPECT_EQ(TempPassword::display("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
            "\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9\xC3\xA9");  // six characters, twelve bytes
  // A fixed password keeps the text it was given, even if it is not six digits.
  TempPassword fixed("abc", t, true);
  EXPECT_EQ(fixed.value, "abc");
  EXPECT_FALSE(fixed.matches("abc"));
}

TEST(TempPassword, GenerateDrawsSixDigitsThatDoNotRepeatInARow) {
  std::string previous;
  std::set<char> seen;
  for (int i = 0; i < 50; ++i) {
    const auto v = TempPassword::generate();
    ASSERT_TRUE(sixDigits(v)) << v;
    ASSERT_NE(v, previous);
    previous = v;
    seen.insert(v.begin(), v.end());
  }
  EXPECT_EQ(seen.size(), 10u);
}

TEST(TempPassword, ExpiresAfterTenMinutesInCallerTime) {
  ManualWallClock clock(1.7e12);
  const Date t = Date::now(clock);
  TempPassword p("111111", t, false);
  EXPECT_EQ(p.expires, t + 600);
  clock.advance(599'000);
  EXPECT_TRUE(p.isUsable(Date::now(clock)));
  clock.advance(1'000);
  EXPECT_FALSE(p.isUsable(Date::now(clock)));
  TempPassword fixed("111111", t, true);
  EXPECT_EQ(fixed.expires, Date::distantFuture());
  EXPECT_TRUE(fixed.isUsable(t + 1e10));
}

TEST(TempPassword, FifthFailureReplacesANonFixedPasswordAndLocksPastItsRotation) {
  const Date t{1.7e9};
  TempPassword p("111111", t - 100, false);
  for (int i = 0; i < 4; ++i) p.recordFailure(t);
  EXPECT_EQ(p.failures, 4);
  EXPECT_EQ(p.value, "111111");
  EXPECT_FALSE(p.lockedUntil);
  p.recordFailure(t);
  EXPECT_NE(p.value, "111111");
  EXPECT_TRUE(sixDigits(p.value));
  EXPECT_EQ(p.failures, 0);
  EXPECT_EQ(p.lockedUntil, t + 900);
  EXPECT_EQ(p.expires, t + 600);
  EXPECT_FALSE(p.isUsable(t + 1));
  EXPECT_EQ(p.lockRemaining(t + 1), 899);
  // The rotation at expiry keeps the lock until t + 900 s.
  const auto before = p.value;
  p.rotate(t + 600);
  EXPECT_NE(p.value, before);
  EXPECT_EQ(p.expires, t + 1200);
  EXPECT_EQ(p.lockedUntil, t + 900);
  EXPECT_FALSE(p.isUsable(t + 899));
  EXPECT_TRUE(p.isUsable(t + 900));
  EXPECT_EQ(p.lockRemaining(t + 900), 0);
  EXPECT_EQ(p.lockRemaining(t + 2000), 0);
}

TEST(TempPassword, AFixedPasswordKeepsItsValueWhenLocked) {
  const Date t{1.7e9};
  TempPassword p("222222", t, true);
  for (int i = 0; i < 5; ++i) p.recordFailure(t);
  EXPECT_EQ(p.value, "222222");
  EXPECT_EQ(p.expires, Date::distantFuture());
  EXPECT_EQ(p.failures, 0);
  EXPECT_EQ(p.lockedUntil, t + 900);
  // A rotation during the lock gives a new value and keeps the lock and the fixed life.
  p.rotate(t + 10);
  EXPECT_NE(p.value, "222222");
  EXPECT_EQ(p.lockedUntil, t + 900);
  EXPECT_EQ(p.expires, Date::distantFuture());
  EXPECT_TRUE(p.isFixed);
}

TEST(TempPassword, RotationClearsFailuresAndACounterAtItsTopDoesNotOverflow) {
  const Date t{1.7e9};
  TempPassword p("333333", t, false);
  for (int i = 0; i < 4; ++i) p.recordFailure(t);
  p.rotate(t);
  EXPECT_EQ(p.failures, 0);
  EXPECT_FALSE(p.lockedUntil);
  p.failures = std::numeric_limits<int64_t>::max();
  p.recordFailure(t);
  EXPECT_EQ(p.failures, 0);
  EXPECT_EQ(p.lockedUntil, t + 900);
}

TEST(TempPassword, KeyIsPbkdf2OfThePasswordWithTheTempLabel) {
  EXPECT_EQ(test::hex(TempPassword::key("123456", "012345678", std::string(22, 'A'))),
            "c5d4910cf899a2a848844d0c67afb64a5678070ba49a7eb0c657c93c2fb7d477");
  const std::string salt = "QZ2-temp|123456789|nonce";
  EXPECT_EQ(TempPassword::key("999999", "123456789", "nonce"),
            PasswordHasher::derive("999999", Bytes(salt.begin(), salt.end()), 200000));
}

TEST(TempAccess, JsonHasOneRequiredMember) {
  EXPECT_EQ(json::encode(TempAccess(true)), R"({"guest":true})");
  EXPECT_EQ(json::decode<TempAccess>(R"({"guest":false})"), TempAccess(false));
  EXPECT_FALSE(json::decode<TempAccess>("{}"));
  EXPECT_FALSE(json::decode<TempAccess>(R"({"guest":1})"));
}

TEST(GuestAnnouncement, DistantFutureIsSomeSixtyTwoBillionSecondsAway) {
  GuestAnnouncement closed;
  EXPECT_FALSE(closed.open);
  EXPECT_EQ(closed.until, Date::distantPast());
  const Date now{1.7e9};
  const double seconds = Date::distantFuture() - now;
  EXPECT_GT(seconds, 62e9);
  EXPECT_LT(seconds, 63e9);
}

TEST(WatchCode, LivesOneHourAndSwitchesOffAtTheTenthFailure) {
  const Date t{1.7e9};
  WatchCode code("654321", t);
  EXPECT_EQ(code.expires, t + 3600);
  EXPECT_TRUE(code.isUsable(t + 3599));
  EXPECT_FALSE(code.isUsable(t + 3600));
  for (int i = 0; i < 9; ++i) code.recordFailure();
  EXPECT_TRUE(code.isUsable(t));
  code.recordFailure();
  EXPECT_TRUE(code.isOff);
  EXPECT_FALSE(code.isUsable(t));
  code.recordFailure();
  EXPECT_TRUE(code.isOff);
  EXPECT_EQ(code.failures, 11);
  EXPECT_EQ(code.display(), "654 321");

  WatchCode other("111222", t);
  other.switchOff();
  EXPECT_FALSE(other.isUsable(t));
  other.failures = std::numeric_limits<int64_t>::max();
  other.recordFailure();
  EXPECT_EQ(other.failures, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(WatchCode("12345", t).display(), "12345");
}
