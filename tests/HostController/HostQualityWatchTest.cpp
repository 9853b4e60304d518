// The bandwidth watch, the wallpaper rule, "quality-info" and the watchers'
// quality, in virtual time over fake capture and a fake WebRTC whose
// statistics the test records.
#include "HostController/SignedInFixture.h"
#include "TessalyCore/HostController/QualityWatch.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class HostQualityWatch : public SignedInFixture {
 protected:
  // A signed-in viewer whose bandwidth watch runs.
  void watching() {
    makeHost();
    primary = webrtc.connection;
    signIn();
    host->hooks().startBandwidthWatch();
  }
  // The next sample of the watch: the primary link offers `bps`.
  void sample(double bps) {
    primary->setStats({{"P", "candidate-pair",
                        {{"state", "succeeded"}, {"nominated", true}, {"availableOutgoingBitrate", bps}}}});
    dispatcher.advance(QualityWatch::interval);
  }
  void samples(std::initializer_list<double> mbps) {
    for (double m : mbps) sample(m * 1e6);
  }
  // The "quality-info" messages so far, as "mode slow wallpaper".
  std::vector<std::string> infos() const {
    std::vector<std::string> out;
    for (const auto& m : sentToViewer("quality-info"))
      out.push_back(m["mode"].get<std::string>() + (m["slow"].get<bool>() ? " slow" : " fast") +
                    (m["wallpaper"].get<bool>() ? " out" : " in"));
    return out;
  }
  int lines(const std::string& line) const {
    int n = 0;
    for (const auto& e : log.entries()) n += e.line == line;
    return n;
  }

  FakePeerConnection* primary = nullptr;
};

const char* leftOut = "the wallpaper is left out of the picture";
const char* backIn = "the wallpaper is back in the picture";

TEST_F(HostQualityWatch, ThreeLowSamplesMakeTheLinkSlowAndSixHighOnesInARowMakeItFastAgain) {
  watching();
  samples({1.5, 1.8});
  EXPECT_EQ(infos(), std::vector<std::string>{});
  samples({1.9});
  EXPECT_EQ(infos(), std::vector<std::string>{"auto slow out"});
  EXPECT_TRUE(host->capturer().hidesWallpaper());
  EXPECT_EQ(lines(leftOut), 1);

  // A sample that is not high enough starts the run again.
  samples({6, 6, 6, 6, 6, 4, 6, 6, 6, 6, 6});
  EXPECT_EQ(infos().size(), 1u);
  samples({6});
  EXPECT_EQ(infos(), (std::vector<std::string>{"auto slow out", "auto fast in"}));
  EXPECT_FALSE(host->capturer().hidesWallpaper());
  EXPECT_EQ(lines(backIn), 1);

  // No usable pair yet: the watch neither counts nor breaks a run.
  samples({1, 1});
  primary->setStats({});
  dispatcher.advance(10s);
  samples({1});
  EXPECT_EQ(infos().back(), "auto slow out");
}

TEST_F(HostQualityWatch, TheModeDecidesTheWallpaperAndTheSessionsEndBringsItBack) {
  watching();
  host->setQualityMode(QualityMode::fast);
  EXPECT_EQ(infos(), std::vector<std::string>{"fast fast out"}) << "fast leaves it out on a fast link";
  host->setQualityMode(QualityMode::automatic);
  samples({1, 1, 1});
  host->setQualityMode(QualityMode::best);
  EXPECT_EQ(infos(), (std::vector<std::string>{"fast fast out", "auto fast in", "auto slow out", "best slow in"}));
  host->setQualityMode(QualityMode::automatic);
  EXPECT_TRUE(host->capturer().hidesWallpaper());

  const int backs = lines(backIn);
  host->disconnectViewer();
  EXPECT_EQ(lines(backIn), backs + 1);
  EXPECT_FALSE(host->capturer().hidesWallpaper());
  EXPECT_EQ(host->viewer().qualityMode.value(), QualityMode::automatic);

  // The watch is over: its ticks ask nothing more.
  auto asked = [&] {
    std::lock_guard lock(peersMade[0]->mutex);
    return peersMade[0]->statsRequests;
  };
  const int before = asked();
  dispatcher.advance(20s);
  EXPECT_EQ(asked(), before);
}

TEST_F(HostQualityWatch, AnAnswerForAViewerNoLongerSignedInCountsForNothing) {
  watching();
  samples({1, 1});
  primary->holdStats(true);
  sample(1e6);
  host->viewer().gate.setValue(false);
  primary->answerHeldStats();
  dispatcher.runUntilIdle();
  host->viewer().gate.setValue(true);
  primary->holdStats(false);
  EXPECT_EQ(infos(), std::vector<std::string>{});
  samples({1});
  EXPECT_EQ(infos(), std::vector<std::string>{"auto slow out"}) << "the dropped answer did not break the run";
}

TEST_F(HostQualityWatch, QuickFlipsLeaveTheCaptureAsLastDecided) {
  const uint32_t wallpaperWindow = 77;
  capture.displays->setWindows({{wallpaperWindow, -2147483647, std::string("Wallpaper")},
                                {78, 0, std::string("Editor")}});
  makeHost();
  signIn();
  host->capturer().start(host->displayID());
  dispatcher.runUntilIdle();
  auto excluded = [&] {
    auto filter = capture.streams->last()->filter();
    const auto& ids = filter.excludedWindowIDs;
    return std::find(ids.begin(), ids.end(), wallpaperWindow) != ids.end();
  };
  ASSERT_FALSE(excluded());
  for (auto last : {QualityMode::fast, QualityMode::best}) {
    for (auto mode : {QualityMode::fast, QualityMode::best, QualityMode::fast, QualityMode::automatic,
                      QualityMode::fast, QualityMode::best})
      host->setQualityMode(mode);
    host->setQualityMode(last);
    dispatcher.runUntilIdle();
    EXPECT_EQ(excluded(), last == QualityMode::fast);
    EXPECT_EQ(host->capturer().hidesWallpaper(), last == QualityMode::fast);
  }
}

// A capture that cannot leave the desktop picture out (X11): neither the
// mode nor a slow link claims it is out, and the stream is never restarted
// for it.
TEST_F(HostQualityWatch, WhereTheCaptureKeepsTheWallpaperFastestRestartsNothingAndSaysItIsIn) {
  capture.info->wallpaper = false;
  makeHost();
  primary = webrtc.connection;
  signIn();
  host->hooks().startBandwidthWatch();
  capture.streams->setAutoColor(host->displayID(), 0x336699);  // a picture at once: the watchdog keeps still
  host->capturer().start(host->displayID());
  dispatcher.runUntilIdle();
  const size_t streams = capture.streams->streams().size();
  ASSERT_EQ(capture.streams->running().size(), 1u);

  host->setQualityMode(QualityMode::fast);
  samples({1, 1, 1});
  host->setQualityMode(QualityMode::automatic);
  dispatcher.runUntilIdle();
  EXPECT_EQ(infos(), (std::vector<std::string>{"fast fast in", "fast slow in", "auto slow in"}));
  EXPECT_FALSE(host->capturer().hidesWallpaper());
  EXPECT_EQ(lines(leftOut), 0);
  EXPECT_EQ(lines(backIn), 0);
  EXPECT_EQ(capture.streams->streams().size(), streams) << "no stream was made again";
  EXPECT_EQ(capture.streams->running(), std::vector<std::shared_ptr<FakeScreenStream>>{capture.streams->last()});
}

TEST_F(HostQualityWatch, WithFiveViewersOnlyTheWatcherInControlKeepsFullQuality) {
  makeHost();
  signIn();
  // Four watchers signed in beside the primary viewer.
  std::vector<std::shared_ptr<Watcher>> watchers;
  std::vector<std::shared_ptr<FakePeerRecord>> records;
  for (int i = 0; i < 4; ++i) {
    auto w = std::make_shared<Watcher>("w" + std::to_string(i), i + 1, std::nullopt, std::nullopt,
                                       "Viewer " + std::to_string(i + 2), SessionSource(std::nullopt, std::nullopt),
                                       dispatcher.now());
    w->peer = PeerSession::create(dispatcher, webrtc, {}, dispatcher.main(), {});
    w->gate = true;
    records.push_back(webrtc.record);
    host->watchers()[w->session] = w;
    watchers.push_back(w);
  }
  // The main sender's limits of each watcher: its bitrate ceiling and scale.
  auto limits = [&] {
    dispatcher.runUntilIdle();
    std::vector<std::string> out;
    for (const auto& r : records) {
      const auto params = r->sender("screen")->lastParameters();
      const auto& e = params.encodings.at(0);
      out.push_back(std::to_string(e.maxBitrateBps.value_or(0)) + " x" +
                    std::to_string(e.scaleResolutionDownBy.value_or(0)).substr(0, 4));
    }
    return out;
  };
  const std::string full = "20000000 x1.00", reducedListed = "1000000 x1.11", reducedUnlisted = "1000000 x1.00";

  host->broadcastRoster();  // "admin" holds control
  EXPECT_EQ(limits(), std::vector<std::string>(4, reducedListed));
  host->changeController("w1");
  EXPECT_EQ(limits(), (std::vector<std::string>{reducedListed, full, reducedListed, reducedListed}));

  // An unchanged decision leaves the senders alone.
  int writes = 0;
  for (const auto& r : records) writes += r->sender("screen")->parameterWrites();
  host->broadcastRoster();
  dispatcher.runUntilIdle();
  int writesAfter = 0;
  for (const auto& r : records) writesAfter += r->sender("screen")->parameterWrites();
  EXPECT_EQ(writesAfter, writes);

  // A display missing from the list counts as 720 lines high.
  host->setDisplayID(99);
  host->changeController("admin");
  EXPECT_EQ(limits(), (std::vector<std::string>{reducedListed, reducedUnlisted, reducedListed, reducedListed}));

  // One leaves: four viewers, all full again with the roster that follows.
  host->endWatcher(watchers[3], "viewer left", false, std::nullopt);
  records.pop_back();
  EXPECT_EQ(limits(), std::vector<std::string>(3, full));
}

// The watch reads the link's own estimate: with a still screen the session
// sends little, and its encoder target stays near the mode's start rate
// (1.5 Mbit/s in "fast", never above its 3 Mbit/s ceiling).
TEST_F(HostQualityWatch, AStillScreenDoesNotMakeACleanLinkSlowAndARecoveredLinkReadsFastAgain) {
  makeHost();
  primary = webrtc.connection;
  auto peer = host->viewer().peer;
  peer->setRemoteAnswer("v=0\r\n", [](Expected<void>) {});
  signIn();
  host->hooks().startBandwidthWatch();
  host->setQualityMode(QualityMode::fast);
  dispatcher.runUntilIdle();

  // Each second the statistics as webrtcbin gives them: the pair without a
  // rate, a still screen's few packets, the viewer's receiver report.
  int64_t packets = 1000, lost = 0;
  auto seconds = [&](int n, double loss) {
    for (int i = 0; i < n; ++i) {
      packets += 10;
      if (loss > 0) lost += 4;
      primary->setStats({{"P", "candidate-pair", {{"localCandidateId", "L"}, {"remoteCandidateId", "R"}}},
                         {"V", "outbound-rtp", {{"bytesSent", 500000}, {"packetsSent", packets}, {"nackCount", 0}}},
                         {"I", "remote-inbound-rtp",
                          {{"fractionLost", loss}, {"packetsLost", lost}, {"roundTripTime", 0.02}}}});
      dispatcher.advance(1s);
    }
  };
  seconds(120, 0);
  EXPECT_EQ(infos(), std::vector<std::string>{"fast fast out"}) << "a clean link stays fast";
  EXPECT_LE(peer->estimatedBitrate().value_or(0), 3e6) << "the encoder keeps the mode's ceiling";

  seconds(30, 0.4);
  EXPECT_EQ(infos().back(), "fast slow out") << "loss makes it slow";
  seconds(90, 0);
  EXPECT_EQ(infos().back(), "fast fast out") << "a recovered link reads fast on a still screen";
}

}  // namespace
