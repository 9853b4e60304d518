#include "TessalyCore/HostController/KeepAwake.h"

#include <gtest/gtest.h>

#include "TestSupport/FakePowerAssertions.h"

using namespace tessaly;
using Kind = PowerAssertions::Kind;

namespace {

struct KeepAwakeTest : testing::Test {
  std::shared_ptr<test::FakePowerAssertions> power = std::make_shared<test::FakePowerAssertions>();
};

TEST_F(KeepAwakeTest, HoldingTwiceCreatesOneAssertionAndReleasingTwiceReleasesOnce) {
  KeepAwake awake(power);
  EXPECT_TRUE(awake.holdSystemAwake(true));
  EXPECT_TRUE(awake.holdSystemAwake(true));
  ASSERT_EQ(power->created.size(), 1u);
  EXPECT_EQ(power->created[0].kind, Kind::systemIdleSleep);
  EXPECT_EQ(power->created[0].name, "Pellora is waiting for remote connections");
  EXPECT_TRUE(awake.holdSystemAwake(false));
  EXPECT_TRUE(awake.holdSystemAwake(false));
  EXPECT_EQ(power->released, (std::vector<PowerAssertions::Id>{power->created[0].id}));
}

TEST_F(KeepAwakeTest, ReleasingWhatWasNeverHeldCallsNothing) {
  KeepAwake awake(power);
  EXPECT_TRUE(awake.holdDisplayAwake(false));
  EXPECT_FALSE(awake.displayHeld());
  EXPECT_EQ(power->attempts, 0);
  EXPECT_TRUE(power->released.empty());
}

TEST_F(KeepAwakeTest, ARefusedAssertionIsNotHeldAndTheNextHoldTriesAgain) {
  KeepAwake awake(power);
  power->refuse = true;
  EXPECT_FALSE(awake.holdDisplayAwake(true));
  EXPECT_FALSE(awake.displayHeld());
  power->refuse = false;
  EXPECT_TRUE(awake.holdDisplayAwake(true));
  EXPECT_TRUE(awake.displayHeld());
  EXPECT_EQ(power->attempts, 2);
  ASSERT_EQ(power->created.size(), 1u);
  EXPECT_EQ(power->created[0].kind, Kind::displayIdleSleep);
  EXPECT_EQ(power->created[0].name, "Pellora has a remote viewer connected");
}

TEST_F(KeepAwakeTest, DestructionReleasesBoth) {
  {
    KeepAwake awake(power);
    awake.holdSystemAwake(true);
    awake.holdDisplayAwake(true);
  }
  ASSERT_EQ(power->created.size(), 2u);
  EXPECT_EQ(power->released, (std::vector<PowerAssertions::Id>{power->created[0].id, power->created[1].id}));
}

TEST_F(KeepAwakeTest, WakingTheDisplayHoldsNothing) {
  {
    KeepAwake awake(power);
    awake.wakeDisplay();
    EXPECT_FALSE(awake.displayHeld());
  }
  EXPECT_EQ(power->activity, (std::vector<std::string>{"Pellora remote session"}));
  EXPECT_EQ(power->attempts, 0);
  EXPECT_TRUE(power->released.empty());
}

TEST_F(KeepAwakeTest, TheTwoAssertionsAreIndependent) {
  KeepAwake awake(power);
  awake.holdSystemAwake(true);
  awake.holdDisplayAwake(true);
  EXPECT_TRUE(awake.holdDisplayAwake(false));
  EXPECT_FALSE(awake.displayHeld());
  ASSERT_EQ(power->created.size(), 2u);
  EXPECT_EQ(power->released, (std::vector<PowerAssertions::Id>{power->created[1].id}));
  EXPECT_TRUE(awake.holdSystemAwake(true));  // still held: nothing new
  EXPECT_EQ(power->created.size(), 2u);
}

}  // namespace
