#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "TessalyCore/WebRTC/PeerStats.h"

using namespace tessaly;
using json::Value;

namespace {

// A statistics report webrtcbin gave during a real call with Chromium on loopback.
std::vector<StatsEntry> loopbackReport() {
  std::ifstream in(std::string(TESSALY_SOURCE_DIR) + "/tests/WebRTC/fixtures/webrtcbin-loopback-stats.json");
  std::stringstream text;
  text << in.rdbuf();
  std::vector<StatsEntry> out;
  for (const auto& e : Value::parse(text.str())) out.push_back({e["id"], e["type"], e["values"]});
  return out;
}

LinkLog::RawStat peerStat(std::string id, std::string type, Value values) {
  LinkLog::RawStat s{std::move(id), std::move(type), {}};
  for (auto it = values.begin(); it != values.end(); ++it) s.values[it.key()] = it.value();
  return s;
}

}  // namespace

TEST(PeerStats, RealWebrtcbinReportGivesTheLoopbackRoute) {
  auto raw = PeerStats::rawStats(loopbackReport(), 2.5e6);
  LinkLog::Snapshot snapshot(raw);
  auto pair = LinkLog::selectedPair(snapshot);
  ASSERT_TRUE(pair);
  EXPECT_EQ(LinkLog::routeKind(*pair), "same-network");
  EXPECT_EQ(LinkLog::routeLine(*pair), "link: using a direct route on the same network (host to host, udp)");
  ASSERT_EQ(snapshot.video.size(), 2u);
  EXPECT_GT(snapshot.video[0].bytesSent.value_or(0), 0);
  EXPECT_FALSE(snapshot.video[0].width);  // webrtcbin does not report it: absent, never made up
  EXPECT_EQ(PeerStats::availableBitrate(raw), 2.5e6);

  auto video = PeerStats::videoSendStats(raw);
  ASSERT_TRUE(video);
  EXPECT_GT(video->bytesSent, 0);
  EXPECT_EQ(video->framesEncoded, 0);
  EXPECT_EQ(video->codec, "video/H264");
  EXPECT_EQ(video->encoder, "?");
  EXPECT_EQ(video->size, "?x?");

  auto lines = PeerStats::debugLines(raw);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("QZ-STATS codec=[video/H264 ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("] encoder=? hw=? size=?x? fps=? encoded=? limit=?"), std::string::npos) << lines[0];
}

TEST(PeerStats, WebrtcbinPairWithoutStateCountsAsSelectedOnlyWithoutATransportNamingOne) {
  std::vector<StatsEntry> report = {{"P", "candidate-pair", {{"localCandidateId", "L"}}}};
  auto raw = PeerStats::rawStats(report, std::nullopt);
  EXPECT_TRUE(LinkLog::Snapshot(raw).pairs.at(0).selected);
  EXPECT_EQ(PeerStats::availableBitrate(raw), std::nullopt);

  report.push_back({"T", "transport", {{"selectedCandidatePairId", "Q"}}});
  EXPECT_FALSE(LinkLog::Snapshot(PeerStats::rawStats(report, 1e6)).pairs.at(0).selected);
}

TEST(PeerStats, VideoSendStats) {
  EXPECT_FALSE(PeerStats::videoSendStats({peerStat("A", "outbound-rtp", {{"kind", "audio"}}),
                                          peerStat("N", "outbound-rtp", {{"bytesSent", 5}})}));
  auto v = PeerStats::videoSendStats(
      {peerStat("C", "codec", {{"mimeType", "video/H264"}}),
       peerStat("V", "outbound-rtp",
            {{"kind", "video"}, {"framesEncoded", 42}, {"bytesSent", 1000.0}, {"codecId", "C"}, {"frameHeight", 720},
             {"encoderImplementation", "x264"}, {"qualityLimitationReason", "bandwidth"}})});
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (PeerStats::VideoSendStats{42, 1000, "video/H264", "x264", "?x720", "bandwidth"}));
  auto bare = PeerStats::videoSendStats({peerStat("V", "outbound-rtp", {{"kind", "video"}, {"framesEncoded", "12"}})});
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (PeerStats::VideoSendStats{0, 0, "?", "?", "?x?", "?"}));
}

TEST(PeerStats, AvailableBitrateTakesTheLargestOfCountingPairs) {
  struct Case {
    const char* name;
    std::vector<LinkLog::RawStat> report;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"nominatedZero", {peerStat("P", "candidate-pair", {{"nominated", true}, {"availableOutgoingBitrate", 0}})},
       std::nullopt},
      {"largest",
       {peerStat("P", "candidate-pair", {{"nominated", 1}, {"availableOutgoingBitrate", 1.2e6}}),
        peerStat("Q", "candidate-pair", {{"state", "succeeded"}, {"availableOutgoingBitrate", 3.4e6}})},
       3.4e6},
      {"notCounting",
       {peerStat("P", "candidate-pair", {{"nominated", false}, {"state", "in-progress"}, {"availableOutgoingBitrate", 9e6}})},
       std::nullopt},
      {"succeededWithoutNominated", {peerStat("P", "candidate-pair", {{"state", "succeeded"}, {"availableOutgoingBitrate", 5e5}})},
       5e5},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerStats::availableBitrate(c.report), c.expected) << c.name;
}

TEST(PeerStats, RtcLines) {
  EXPECT_EQ(PeerStats::rtcLine("  x264enc: Using EnCoDeR preset ultrafast\n"),
            "rtc: x264enc: Using EnCoDeR preset ultrafast");
  EXPECT_EQ(PeerStats::rtcLine("webrtcbin: negotiated H264"), "rtc: webrtcbin: negotiated H264");
  EXPECT_FALSE(PeerStats::rtcLine("webrtcbin: ICE state changed"));
  const std::string longMessage = "codec " + std::string(494, 'x');
  auto line = PeerStats::rtcLine(longMessage);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "rtc: " + longMessage.substr(0, 300));
}

TEST(PeerStats, TextFormOfValues) {
  auto s = peerStat("S", "x", {{"i", 1920}, {"d", 29.97}, {"w", 30.0}, {"b", true}, {"t", "text"}});
  EXPECT_EQ(PeerStats::text(s, "i"), "1920");
  EXPECT_EQ(PeerStats::text(s, "d"), "29.97");
  EXPECT_EQ(PeerStats::text(s, "w"), "30");
  EXPECT_EQ(PeerStats::text(s, "b"), "1");
  EXPECT_EQ(PeerStats::text(s, "t"), "text");
  EXPECT_EQ(PeerStats::text(s, "missing"), "?");
}

TEST(PeerStats, TheWebrtcbinPairIsGivenTheVideoAndDataBytesTheSessionCounts) {
  const PeerStats::Own own{std::nullopt, 1000.0, 250.0};
  struct Case {
    const char* name;
    std::vector<StatsEntry> report;
    std::optional<double> sent, received;
  } cases[] = {
      {"video on two streams and data",
       {{"P", "candidate-pair", {{"localCandidateId", "L"}}},
        {"V1", "outbound-rtp", {{"bytesSent", 5000}}},
        {"V2", "outbound-rtp", {{"bytesSent", 700}}}},
       6700,
       250},
      {"no video yet", {{"P", "candidate-pair", {{"localCandidateId", "L"}}}}, 1000, 250},
      {"a pair that counts its own bytes keeps them",
       {{"P", "candidate-pair", {{"bytesSent", 9}, {"bytesReceived", 8}}}, {"V", "outbound-rtp", {{"bytesSent", 5000}}}},
       9,
       8},
      {"a browser's pair is left as it is",
       {{"P", "candidate-pair", {{"state", "succeeded"}, {"nominated", true}}},
        {"V", "outbound-rtp", {{"bytesSent", 5000}}}},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto pair = LinkLog::Snapshot(PeerStats::rawStats(c.report, own)).pairs.at(0);
    EXPECT_EQ(pair.bytesSent, c.sent) << c.name;
    EXPECT_EQ(pair.bytesReceived, c.received) << c.name;
  }
  // Without the session's counts the pair has what the report gives.
  const auto pair = LinkLog::Snapshot(PeerStats::rawStats(loopbackReport(), std::nullopt)).pairs.at(0);
  EXPECT_GT(pair.bytesSent.value_or(0), 0);
  EXPECT_EQ(pair.bytesReceived, std::nullopt);
}
