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
  // One second of `kbps` after which the viewer reports: `fraction` lost,
  // `lost` more packets lost in all, `nacks` packets asked again.
  int64_t reported(double kbps, double fraction, int64_t lost = 0, int64_t nacks = 0) {
    const int64_t packets = static_cast<int64_t>(kbps / 8);
    s.seconds += 1;
    s.packetsSent += packets;
    s.bytesSent += packets * 1000;
    s.nackCount += nacks;
    s.fractionLost = fraction;
    s.packetsLost = s.packetsLost.value_or(0) + lost;
    s.roundTripSeconds = std::nullopt;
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

TEST(BandwidthEstimator, StillScreenProbesUpToTwiceTheStartOnlyWhileTheViewerReportsNoLoss) {
  struct Case {
    const char* name;
    double fraction;
    int64_t lost, nacks;
    int64_t expected;
  };
  const Case cases[] = {
      {"clean reports", 0, 0, 0, 6'000'000},
      {"one packet lost a second", 0, 1, 0, 3'000'000},
      {"one packet asked again a second", 0, 0, 1, 3'000'000},
      {"a small loss fraction", 0.01, 0, 0, 3'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    l.e.configure(600'000, 3'000'000, 20'000'000);
    for (int i = 0; i < 60; ++i) l.reported(100, c.fraction, c.lost, c.nacks);
    EXPECT_EQ(l.e.target(), c.expected);
  }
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

TEST(BandwidthEstimator, TheLinksOwnEstimateRisesOnAStillScreenAndFallsWithLossAlike) {
  Link encoder, link;
  encoder.e.configure(300'000, 1'500'000, 3'000'000);
  link.e.configure(300'000, 1'500'000, 20'000'000, false);
  // A still screen on a clean link without receiver reports: the encoder's
  // target stays at the start, the link's own estimate climbs to its limit.
  for (int i = 0; i < 60; ++i) {
    encoder.step(50);
    link.step(50);
  }
  EXPECT_EQ(encoder.e.target(), 1'500'000);
  EXPECT_EQ(link.e.target(), 20'000'000);
  // Loss brings both down by the same rule.
  for (int i = 0; i < 40; ++i) {
    encoder.step(50, 0, 0.4);
    link.step(50, 0, 0.4);
  }
  EXPECT_EQ(encoder.e.target(), 300'000);
  EXPECT_EQ(link.e.target(), 300'000);
}
