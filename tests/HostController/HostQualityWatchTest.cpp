// The quality watch across the host's steps, in virtual time over fake
// capture and a fake WebRTC whose statistics the test records: the watch
// that capture start begins, the viewer's mode choices, and the session's
// end that brings the wallpaper back. The watch's own behaviour is in
// QualityWatchTest.
#include "HostController/SignedInFixture.h"
#include "TestSupport/HostInside.h"
#include "TessalyCore/HostController/QualityWatch.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class HostQualityWatch : public SignedInFixture {
 protected:
  // A signed-in viewer whose capture runs, and with it the bandwidth watch.
  void watching() {
    makeHost();
    primary = webrtc.connection;
    signIn();
    HostControllerInside(*host).startCapture(viewerSession(), nullptr);
    dispatcher.runUntilIdle();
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

const char* backIn = "the wallpaper is back in the picture";

TEST_F(HostQualityWatch, TheModeDecidesTheWallpaperAndTheSessionsEndBringsItBack) {
  watching();
  inside(*host).setQualityMode(QualityMode::fast);
  EXPECT_EQ(infos(), std::vector<std::string>{"fast fast out"}) << "fast leaves it out on a fast link";
  inside(*host).setQualityMode(QualityMode::automatic);
  samples({1, 1, 1});
  inside(*host).setQualityMode(QualityMode::best);
  EXPECT_EQ(infos(), (std::vector<std::string>{"fast fast out", "auto fast in", "auto slow out", "best slow in"}));
  inside(*host).setQualityMode(QualityMode::automatic);
  EXPECT_TRUE(inside(*host).capturer().hidesWallpaper());

  const int backs = lines(backIn);
  host->disconnectViewer();
  EXPECT_EQ(lines(backIn), backs + 1);
  EXPECT_FALSE(inside(*host).capturer().hidesWallpaper());
  EXPECT_EQ(inside(*host).viewer().qualityMode.value(), QualityMode::automatic);

  // The watch is over: its ticks ask nothing more.
  auto asked = [&] {
    std::lock_guard lock(peersMade[0]->mutex);
    return peersMade[0]->statsRequests;
  };
  const int before = asked();
  dispatcher.advance(20s);
  EXPECT_EQ(asked(), before);
}

}  // namespace
