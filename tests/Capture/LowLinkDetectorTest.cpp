#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TessalyCore/Capture/LowLinkDetector.h"

using namespace tessaly;

namespace {
constexpr std::optional<double> kNone = std::nullopt;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
  const char* name;
  bool startSlow;
  std::vector<std::optional<double>> samples;
  // Index of the sample that flips, or -1 for kNone.
  int flipsAt;
};

class LowLinkDetectorCases : public testing::TestWithParam<Case> {};
}  // namespace

TEST_P(LowLinkDetectorCases, FlipsExactlyWhereExpected) {
  const Case& c = GetParam();
  LowLinkDetector d;
  if (c.startSlow) {
    for (int i = 0; i < 3; ++i) d.add(1e6);
    ASSERT_TRUE(d.isSlow);
  }
  for (size_t i = 0; i < c.samples.size(); ++i) {
    const bool flipped = d.add(c.samples[i]);
    EXPECT_EQ(flipped, static_cast<int>(i) == c.flipsAt) << "sample " << i;
  }
  EXPECT_EQ(d.isSlow, c.startSlow != (c.flipsAt >= 0));
}

const Case kCases[] = {
    Case{"ThreeLowMakeSlow", false, {1.5e6, 1.5e6, 1.5e6}, 2},
    Case{"MiddleSampleRestartsCount", false, {1.5e6, 1.5e6, 2.5e6, 1.5e6}, -1},
    Case{"ExactlyTwoMillionNeverCountsTowardsSlow", false, {2e6, 2e6, 2e6, 2e6}, -1},
    Case{"AbsentZeroNegativeAndNaNNeitherCountNorReset", false, {1e6, kNone, 0.0, -5.0, kNaN, 1e6, 1e6}, 6},
    Case{"HighSamplesWhileFastResetTheRun", false, {1e6, 1e6, 6e6, 1e6, 1e6}, -1},
    Case{"SixHighMakeFastAgain", true, {6e6, 6e6, 6e6, 6e6, 6e6, 6e6}, 5},
    Case{"ExactlyFiveMillionNeverCountsTowardsFast", true, {5e6, 5e6, 5e6, 5e6, 5e6, 5e6, 5e6}, -1},
    Case{"LowSampleWhileSlowResetsTheRun", true, {6e6, 6e6, 6e6, 6e6, 6e6, 1e6, 6e6, 6e6, 6e6, 6e6, 6e6, 6e6}, 11},
    Case{"AbsentSamplesWhileSlowAreIgnored", true, {6e6, kNone, 6e6, 0.0, 6e6, 6e6, 6e6, 6e6}, 7}};

INSTANTIATE_TEST_SUITE_P(
    Hysteresis, LowLinkDetectorCases, testing::ValuesIn(kCases),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(LowLinkDetector, FlipResetsRunAndResetReturnsToFast) {
  LowLinkDetector d;
  d.add(1e6);
  d.add(1e6);
  EXPECT_EQ(d.run, 2);
  EXPECT_TRUE(d.add(1e6));
  EXPECT_EQ(d.run, 0);
  d.add(6e6);
  EXPECT_EQ(d.run, 1);
  d.reset();
  EXPECT_FALSE(d.isSlow);
  EXPECT_EQ(d.run, 0);
}
