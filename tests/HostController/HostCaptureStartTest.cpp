// Capture across the host's steps: a session that ends while its capture
// starts, and the stop once the last viewer (primary or watcher) has left.
// The capture start's own behaviour is in CaptureStartTest.
#include "HostController/SignedInFixture.h"
#include "TestSupport/HostInside.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class HostCaptureStart : public SignedInFixture {
 protected:
  void startCapture(std::shared_ptr<CaptureStartTask> prewarm) {
    HostControllerInside(*host).startCapture(viewerSession(), prewarm);
  }
  std::vector<std::string> sentTypes() { return channel()->sentTypes(); }
};

TEST_F(HostCaptureStart, ASessionThatEndsWhileCaptureStartsHearsNothingAndChangesNothing) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the start fails" : "the start works");
    freshCapture(false);
    if (fails) capture.streams->setStartFailure(1, "the stream broke");
    makeHost();
    auto task = prewarm();
    signIn();
    startCapture(task);
    channel()->play([] {
      SignalMessage left("peer-left");
      left.session = "s1";
      return left;
    }());
    statuses.clear();
    dispatcher.runUntilIdle();

    EXPECT_TRUE(typesSentToViewer().empty()) << "no hello, no roster";
    EXPECT_TRUE(statuses.empty()) << "no status change";
    EXPECT_TRUE(channel()->sentOf("notice").empty());
    EXPECT_FALSE(log.contains("capture start failed")) << "a failure of an ended session is dropped";
    EXPECT_TRUE(capture.streams->running().empty()) << "nobody watches: capture stopped after the prewarm";
  }
}

TEST_F(HostCaptureStart, TheLastViewerLeavingWhileANewPrewarmStartsLeavesCaptureRunning) {
  makeHost();
  prewarm();
  // The first viewer leaves before its prewarm has started capture; the
  // stop waits for that start.
  SignalMessage left("peer-left");
  left.session = "s1";
  channel()->play(left);
  join("s2");
  auto second = prewarm();
  dispatcher.runUntilIdle();
  ASSERT_TRUE(second->done());
  EXPECT_EQ(capture.streams->running().size(), 1u) << "capture runs for the new viewer";

  // Without a new viewer the same stop does stop capture.
  SignalMessage gone("peer-left");
  gone.session = "s2";
  channel()->play(gone);
  dispatcher.runUntilIdle();
  EXPECT_TRUE(capture.streams->running().empty());
  EXPECT_FALSE(inside(*host).capturePrewarm());
  EXPECT_FALSE(inside(*host).pointerTracker().running());
}

TEST_F(HostCaptureStart, NobodyLeftStopsCaptureAndForgetsItsFramesButAWatcherKeepsItGoing) {
  makeHost();
  signIn();
  startCapture(nullptr);
  dispatcher.runUntilIdle();
  ASSERT_EQ(capture.streams->running().size(), 1u);
  inside(*host).heldFrame().store(solidPicture(4, 4, red), 1);

  // A signed-in watcher keeps capture when the primary viewer goes.
  auto watcher = std::make_shared<Watcher>("w1", 1, std::nullopt, std::nullopt, "Viewer 2", SessionSource(),
                                           dispatcher.now());
  watcher->gate = true;
  inside(*host).watchers()["w1"] = watcher;
  SignalMessage left("peer-left");
  left.session = "s1";
  channel()->play(left);
  dispatcher.runUntilIdle();
  EXPECT_EQ(capture.streams->running().size(), 1u);

  inside(*host).endWatcher(watcher, "viewer left", false, std::nullopt);
  dispatcher.runUntilIdle();
  EXPECT_TRUE(capture.streams->running().empty());
  EXPECT_FALSE(inside(*host).heldFrame().take());
  EXPECT_FALSE(inside(*host).sinks().contains(watcher->peer));
}

}  // namespace
