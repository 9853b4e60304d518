#include <gtest/gtest.h>

#include <limits>

#include "TessalyCore/Security/LoginThrottle.h"
#include "TessalyCore/Support/WallClock.h"

using namespace tessaly;

TEST(LoginThrottle, LockDoublesFromTheFifthFailureUpToFifteenMinutes) {
  const Date t{1.7e9};
  const double expected[] = {0, 0, 0, 0, 30, 60, 120, 240, 480, 900, 900, 900};
  LoginThrottle throttle;
  for (size_t i = 0; i < std::size(expected); ++i) {
    throttle.recordFailure(t);
    EXPECT_EQ(throttle.failures, static_cast<int64_t>(i + 1));
    EXPECT_EQ(throttle.remainingLock(t), expected[i]) << "failure " << i + 1;
  }
}

TEST(LoginThrottle, LocksRunInCallerTimeAndEachFailureRestartsFromNow) {
  ManualWallClock clock(1.7e12);
  LoginThrottle throttle;
  for (int i = 0; i < 4; ++i) throttle.recordFailure(Date::now(clock));
  EXPECT_FALSE(throttle.lockedUntil);
  const Date t = Date::now(clock);
  throttle.recordFailure(t);
  EXPECT_EQ(throttle.lockedUntil, t + 30);
  clock.advance(29'000);
  EXPECT_EQ(throttle.remainingLock(Date::now(clock)), 1);
  clock.advance(1'000);
  EXPECT_EQ(throttle.remainingLock(Date::now(clock)), 0);
  clock.advance(10'000);
  EXPECT_EQ(throttle.remainingLock(Date::now(clock)), 0);
  // The lock ended by itself, but the count stays: the next failure locks at once.
  throttle.recordFailure(Date::now(clock));
  EXPECT_EQ(throttle.lockedUntil, t + 100);
  throttle.recordSuccess();
  EXPECT_EQ(throttle, LoginThrottle{});
  throttle.recordFailure(Date::now(clock));
  EXPECT_EQ(throttle.failures, 1);
  EXPECT_FALSE(throttle.lockedUntil);
}

TEST(LoginThrottle, HugeFailureCountsStillLockForFifteenMinutes) {
  const Date t{1000};
  for (int64_t before : {int64_t{62}, int64_t{63}, int64_t{64}, int64_t{1} << 40,
                         std::numeric_limits<int64_t>::max() - 1, std::numeric_limits<int64_t>::max()}) {
    LoginThrottle throttle;
    throttle.failures = before;
    throttle.recordFailure(t);
    EXPECT_EQ(throttle.remainingLock(t), 900) << before;
    EXPECT_GE(throttle.failures, before);
  }
}
