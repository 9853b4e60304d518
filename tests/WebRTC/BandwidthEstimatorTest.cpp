#include <gtest/gtest.h>

#include "TessalyCore/WebRTC/BandwidthEstimator.h"

using namespace tessaly;

namespace {
// Feeds one sample a second; each second the encoder sends `kbps` in
// packets of 1000 bytes.
struct Link {
  BandwidthEstimator e;
  BandwidthEstimator::Sample s;
  int64_t step(double kbps, double nackShare = 0, std::optional<double> reportedLoss = std::nullopt,
               std::optional<double> rtt = std::nullopt, bool keyFrameAsked = false) {
    const int64_t packets = static_cast<int64_t>(kbps / 8);
    s.seconds += 1;
    s.packetsSent += packets;
    s.bytesSent += packets * 1000;
    s.nackCount += static_cast<int64_t>(packets * nackShare);
    if (keyFrameAsked) ++s.pliCount;
    if (reportedLoss) {
      s.fractionLost = reportedLoss;
      s.packetsLost = s.packetsLost.value_or(0) + static_cast<int64_t>(packets * *reportedLoss) + 1;
    }
    s.roundTripSeconds = rtt;
    return e.update(s);
  }
};
}  // namespace

TEST(BandwidthEstimator, UnconfiguredEstimatorStaysAtZero) {
  Link l;
  EXPECT_FALSE(l.e.isConfigured());
  EXPECT_EQ(l.step(3000), 0);
}

TEST(BandwidthEstimator, CleanBusyLinkRisesEightPercentASecondUpToTheMaximum) {
  Link l;
  l.e.configure(600'000, 3'000'000, 20'000'000);
  l.step(3000);  // the first sample only sets the baseline
  EXPECT_EQ(l.e.target(), 3'000'000);
  EXPECT_EQ(l.step(3000), 3'240'000);
  for (int i = 0; i < 60; ++i) l.step(l.e.target() / 1000.0);
  EXPECT_EQ(l.e.target(), 20'000'000);
}

TEST(BandwidthEstimator, StillScreenDoesNotRunUpTheEstimate) {
  Link l;
  l.e.configure(600'000, 3'000'000, 20'000'000);
  for (int i = 0; i < 30; ++i) l.step(100);  // 100 kbit/s of a still picture
  EXPECT_EQ(l.e.target(), 3'000'000);
}

TEST(BandwidthEstimator, LossLowersItByHalfTheLossAndNeverBelowTheMinimum) {
  Link l;
  l.e.configure(600'000, 3'000'000, 20'000'000);
  l.step(3000);
  EXPECT_EQ(l.step(3000, 0, 0.2), 2'700'000);       // reported 20% loss: -10%
  EXPECT_EQ(l.step(3000, 0.2), 2'430'000);          // 20% of packets NACKed
  EXPECT_EQ(l.step(3000, 0.05), 2'430'000);         // 5%: hold
  EXPECT_EQ(l.step(3000, 0, std::nullopt), 2'624'400);  // the old report is not counted again
  for (int i = 0; i < 50; ++i) l.step(3000, 0.5);
  EXPECT_EQ(l.e.target(), 600'000);
}

TEST(BandwidthEstimator, GrowingRoundTripBacksOffAndKeyFrameRequestsHold) {
  Link l;
  l.e.configure(300'000, 1'500'000, 3'000'000);
  l.step(1500, 0, std::nullopt, 0.02);
  EXPECT_EQ(l.step(1500, 0, std::nullopt, 0.05), 1'620'000);
  EXPECT_EQ(l.step(1500, 0, std::nullopt, 0.40), 1'377'000);  // 380 ms above the lowest
  EXPECT_EQ(l.step(1500, 0, std::nullopt, 0.03, true), 1'377'000);
}

TEST(BandwidthEstimator, ConfigureRestartsAtTheNewStartWithinLimits) {
  Link l;
  l.e.configure(600'000, 3'000'000, 20'000'000);
  l.step(3000);
  l.step(3000);
  l.e.configure(300'000, 1'500'000, 3'000'000);
  EXPECT_EQ(l.e.target(), 1'500'000);
  l.e.configure(300'000, 9'000'000, 3'000'000);
  EXPECT_EQ(l.e.target(), 3'000'000);
}
