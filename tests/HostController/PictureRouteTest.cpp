// The picture route over fake capture: a choice for every picture reaches
// the main capture and the extra screens, quick changes ending as last
// decided on each; letting go feeds nobody and hands the prewarm over,
// while capture keeps running.
#include "HostController/PictureStepFixture.h"

using namespace tessaly;
using namespace tessaly::test;

namespace {

class PictureRouteTest : public PictureStepFixture {
 protected:
  // The main picture of display 1 and display 2 on an extra track of `peer`.
  void bothRunning(const std::shared_ptr<PeerSession>& peer) {
    picture.capturer().start(1);
    picture.extraScreens().apply({2}, 1, {1, 2}, peer, [](const auto&) {});
    dispatcher.runUntilIdle();
    ASSERT_EQ(capture.streams->running().size(), 2u);
  }
};

TEST_F(PictureRouteTest, ThePointerAndWallpaperChoicesEndAsLastDecidedOnEveryPicture) {
  auto peer = makePeer(1);
  bothRunning(peer);
  for (bool last : {false, true}) {
    SCOPED_TRACE(last ? "painted and kept" : "left out");
    for (bool on : {true, false, true, false, true}) {
      picture.setShowsCursor(on);  // no queue runs in between
      picture.setHidesWallpaper(!on);
    }
    picture.setShowsCursor(last);
    picture.setHidesWallpaper(!last);
    EXPECT_EQ(picture.capturer().showsCursor(), last) << "stored at once";
    EXPECT_EQ(picture.capturer().hidesWallpaper(), !last);
    dispatcher.runUntilIdle();
    for (const auto& s : capture.streams->running())
      EXPECT_EQ(s->configuration().showsCursor, last) << "display " << s->filter().displayID;
  }
}

TEST_F(PictureRouteTest, LettingGoFeedsNobodyAndHandsThePrewarmOverWhileCaptureRuns) {
  auto peer = makePeer();
  picture.capturer().start(1);
  dispatcher.runUntilIdle();
  picture.sinks().add(peer);
  picture.heldFrame().store(solidPicture(4, 4, 0x00ff00), 1);
  auto task = std::make_shared<CaptureStartTask>();
  auto session = ViewerSession::make(dispatcher.main());
  picture.prewarm() = CapturePrewarm{session, task};

  auto prewarm = picture.letGo();
  ASSERT_TRUE(prewarm);
  EXPECT_EQ(prewarm->task, task);
  EXPECT_EQ(prewarm->viewerSession.lock(), session);
  EXPECT_FALSE(picture.prewarm()) << "the route forgets it";
  EXPECT_FALSE(picture.sinks().contains(peer));
  EXPECT_FALSE(picture.heldFrame().latest());
  EXPECT_EQ(capture.streams->running().size(), 1u) << "capture itself keeps running";
  EXPECT_FALSE(picture.letGo()) << "nothing to hand over twice";
}

}  // namespace
