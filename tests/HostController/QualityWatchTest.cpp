// The quality watch over its own fake road, in virtual time over fake
// capture and a fake WebRTC whose statistics the test records: the
// bandwidth watch and the slow-link decision, the wallpaper rule,
// "quality-info", and the watchers' quality.
#include "HostController/PictureStepFixture.h"
#include "TessalyCore/HostController/QualityWatch.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class FakeQualityRoad final : public QualityWatch::Road {
 public:
  explicit FakeQualityRoad(std::shared_ptr<ViewerSession> session) : session(std::move(session)) {}
  ViewerSession& current() override { return *session; }
  std::vector<std::shared_ptr<Watcher>> signedInWatchers() const override { return watchers; }
  int viewerCount() const override {
    return static_cast<int>(watchers.size()) + ((session->peer && session->gate.value()) ? 1 : 0);
  }
  std::vector<DisplayInfo>& displays() override { return listed; }
  uint32_t displayID() const override { return shown; }

  std::shared_ptr<ViewerSession> session;
  std::vector<std::shared_ptr<Watcher>> watchers;
  std::vector<DisplayInfo> listed;
  uint32_t shown = 1;
};

class QualityWatchStep : public PictureStepFixture {
 protected:
  // A signed-in viewer whose bandwidth watch runs.
  void watching() {
    signIn(*session);
    primary = webrtc.connection;
    step->startBandwidthWatch();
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
  // The viewer's mode choice, as the viewer's choices hand it on.
  void choose(QualityMode mode) {
    session->qualityMode = mode;
    session->peer->setQuality(mode, capture.platform->capturePixelHeight(1));
    step->updateWallpaper();
    step->sendQualityInfo();
  }
  // The "quality-info" messages so far, as "mode slow wallpaper".
  std::vector<std::string> infos() const {
    std::vector<std::string> out;
    for (const auto& m : sentTo(0, "quality-info"))
      out.push_back(m["mode"].get<std::string>() + (m["slow"].get<bool>() ? " slow" : " fast") +
                    (m["wallpaper"].get<bool>() ? " out" : " in"));
    return out;
  }
  int lines(const std::string& line) const {
    int n = 0;
    for (const auto& e : log.entries()) n += e.line == line;
    return n;
  }

  std::shared_ptr<ViewerSession> session = ViewerSession::make(dispatcher.main());
  std::shared_ptr<FakeQualityRoad> road = std::make_shared<FakeQualityRoad>(session);
  std::shared_ptr<QualityWatch> step = QualityWatch::make(dispatcher.main(), capture.platform, picture, road);
  FakePeerConnection* primary = nullptr;
};

const char* leftOut = "the wallpaper is left out of the picture";
const char* backIn = "the wallpaper is back in the picture";

TEST_F(QualityWatchStep, ThreeLowSamplesMakeTheLinkSlowAndSixHighOnesInARowMakeItFastAgain) {
  watching();
  samples({1.5, 1.8});
  EXPECT_EQ(infos(), std::vector<std::string>{});
  samples({1.9});
  EXPECT_EQ(infos(), std::vector<std::string>{"auto slow out"});
  EXPECT_TRUE(step->linkIsSlow());
  EXPECT_TRUE(picture.capturer().hidesWallpaper());
  EXPECT_EQ(lines(leftOut), 1);

  // A sample that is not high enough starts the run again.
  samples({6, 6, 6, 6, 6, 4, 6, 6, 6, 6, 6});
  EXPECT_EQ(infos().size(), 1u);
  samples({6});
  EXPECT_EQ(infos(), (std::vector<std::string>{"auto slow out", "auto fast in"}));
  EXPECT_FALSE(picture.capturer().hidesWallpaper());
  EXPECT_EQ(lines(backIn), 1);

  // No usable pair yet: the watch neither counts nor breaks a run.
  samples({1, 1});
  primary->setStats({});
  dispatcher.advance(10s);
  samples({1});
  EXPECT_EQ(infos().back(), "auto slow out");
}

TEST_F(QualityWatchStep, StoppingTheWatchEndsItsTicksAndBringsTheWallpaperBack) {
  watching();
  choose(QualityMode::fast);
  ASSERT_TRUE(picture.capturer().hidesWallpaper());
  const int backs = lines(backIn);
  step->stopBandwidthWatch();
  EXPECT_EQ(lines(backIn), backs + 1);
  EXPECT_FALSE(picture.capturer().hidesWallpaper());
  EXPECT_FALSE(step->wallpaperOut());
  EXPECT_EQ(session->qualityMode.value(), QualityMode::automatic);

  // Its ticks are over: a slow link goes unnoticed.
  const auto told = infos();
  samples({1, 1, 1, 1, 1});
  EXPECT_EQ(infos(), told);
  EXPECT_FALSE(step->linkIsSlow());
  EXPECT_FALSE(picture.capturer().hidesWallpaper());
}

TEST_F(QualityWatchStep, AnAnswerForAViewerNoLongerSignedInOrAnotherPeerCountsForNothing) {
  watching();
  samples({1, 1});
  primary->holdStats(true);
  sample(1e6);
  session->gate.setValue(false);
  primary->answerHeldStats();
  dispatcher.runUntilIdle();
  session->gate.setValue(true);
  primary->holdStats(false);
  EXPECT_EQ(infos(), std::vector<std::string>{});
  samples({1});
  EXPECT_EQ(infos(), std::vector<std::string>{"auto slow out"}) << "the dropped answer did not break the run";

  // An answer of a peer that is no longer the primary one is dropped too.
  samples({6, 6, 6, 6, 6});
  primary->holdStats(true);
  sample(6e6);
  const auto old = session->peer;
  session->peer = makePeer();
  primary->answerHeldStats();
  dispatcher.runUntilIdle();
  session->peer = old;
  EXPECT_EQ(infos().back(), "auto slow out");
}

TEST_F(QualityWatchStep, QuickFlipsLeaveTheCaptureAsLastDecided) {
  const uint32_t wallpaperWindow = 77;
  capture.displays->setWindows({{wallpaperWindow, -2147483647, std::string("Wallpaper")},
                                {78, 0, std::string("Editor")}});
  signIn(*session);
  picture.capturer().start(1);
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
      choose(mode);
    choose(last);
    dispatcher.runUntilIdle();
    EXPECT_EQ(excluded(), last == QualityMode::fast);
    EXPECT_EQ(picture.capturer().hidesWallpaper(), last == QualityMode::fast);
  }
}

// A capture that cannot leave the desktop picture out (X11): neither the
// mode nor a slow link claims it is out, and the stream is never restarted
// for it.
TEST_F(QualityWatchStep, WhereTheCaptureKeepsTheWallpaperFastestRestartsNothingAndSaysItIsIn) {
  capture.info->wallpaper = false;
  watching();
  capture.streams->setAutoColor(1, 0x336699);  // a picture at once: the watchdog keeps still
  picture.capturer().start(1);
  dispatcher.runUntilIdle();
  const size_t streams = capture.streams->streams().size();
  ASSERT_EQ(capture.streams->running().size(), 1u);

  choose(QualityMode::fast);
  samples({1, 1, 1});
  choose(QualityMode::automatic);
  dispatcher.runUntilIdle();
  EXPECT_EQ(infos(), (std::vector<std::string>{"fast fast in", "fast slow in", "auto slow in"}));
  EXPECT_FALSE(picture.capturer().hidesWallpaper());
  EXPECT_EQ(lines(leftOut), 0);
  EXPECT_EQ(lines(backIn), 0);
  EXPECT_EQ(capture.streams->streams().size(), streams) << "no stream was made again";
  EXPECT_EQ(capture.streams->running(), std::vector<std::shared_ptr<FakeScreenStream>>{capture.streams->last()});
}

TEST_F(QualityWatchStep, WithFiveViewersOnlyTheWatcherInControlKeepsFullQuality) {
  signIn(*session);
  road->listed = listing();
  // Four watchers signed in beside the primary viewer.
  std::vector<std::shared_ptr<FakePeerRecord>> records;
  for (int i = 0; i < 4; ++i) {
    road->watchers.push_back(watcher("w" + std::to_string(i), i + 1, "Viewer " + std::to_string(i + 2)));
    records.push_back(peersMade.back());
  }
  // The main sender's limits of each watcher: its bitrate ceiling and scale.
  auto limits = [&] {
    step->refreshQuality();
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

  EXPECT_EQ(limits(), std::vector<std::string>(4, reducedListed)) << "\"admin\" holds control";
  session->controllerToken.setValue(ControlHolder::watcher("w1"));
  EXPECT_EQ(limits(), (std::vector<std::string>{reducedListed, full, reducedListed, reducedListed}));

  // An unchanged decision leaves the senders alone.
  int writes = 0;
  for (const auto& r : records) writes += r->sender("screen")->parameterWrites();
  limits();
  int writesAfter = 0;
  for (const auto& r : records) writesAfter += r->sender("screen")->parameterWrites();
  EXPECT_EQ(writesAfter, writes);

  // A display missing from the list counts as 720 lines high.
  road->shown = 99;
  session->controllerToken.setValue(ControlHolder::primary());
  EXPECT_EQ(limits(), (std::vector<std::string>{reducedListed, reducedUnlisted, reducedListed, reducedListed}));

  // One leaves: four viewers, all full again.
  road->watchers.pop_back();
  records.pop_back();
  EXPECT_EQ(limits(), std::vector<std::string>(3, full));
}

// The watch reads the link's own estimate: with a still screen the session
// sends little, and its encoder target stays near the mode's start rate
// (1.5 Mbit/s in "fast", never above its 3 Mbit/s ceiling).
TEST_F(QualityWatchStep, AStillScreenDoesNotMakeACleanLinkSlowAndARecoveredLinkReadsFastAgain) {
  signIn(*session);
  primary = webrtc.connection;
  auto peer = session->peer;
  peer->setRemoteAnswer("v=0\r\n", [](Expected<void>) {});
  step->startBandwidthWatch();
  choose(QualityMode::fast);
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
