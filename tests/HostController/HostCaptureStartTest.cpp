// Capture once the primary viewer is signed in: the prewarm taken over or
// started again, "hello" and the roster once it runs, `active`, the failure
// road, the stop when nobody watches any more, and the hand-over of control.
#include "HostController/SignedInFixture.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class HostCaptureStart : public SignedInFixture {
 protected:
  void startCapture(std::shared_ptr<CaptureStartTask> prewarm) {
    host->hooks().startCapture(viewerSession(), prewarm);
  }
  std::vector<std::string> sentTypes() { return channel()->sentTypes(); }
};

TEST_F(HostCaptureStart, APrewarmStillStartingIsAwaitedNotRepeatedAndHelloComesOnceCaptureRuns) {
  makeHost();
  auto task = prewarm();
  signIn();
  startCapture(task);
  EXPECT_TRUE(sentToViewer().empty()) << "nothing before capture runs";
  EXPECT_FALSE(task->done());

  dispatcher.runUntilIdle();
  ASSERT_TRUE(task->done());
  EXPECT_EQ(capture.streams->streams().size(), 1u) << "the prewarm start is the only one";
  EXPECT_EQ(typesSentToViewer(), (std::vector<std::string>{"hello", "capture", "pointer-video", "roster"}));
  EXPECT_EQ(host->status(), HostStatus::active());
  EXPECT_TRUE(host->pointerTracker().running());
  EXPECT_TRUE(log.contains("capture started"));
  EXPECT_TRUE(log.contains("link: steps ")) << "the screen step is marked and the steps written";
  EXPECT_EQ(host->viewer().linkMarks.count("screen"), 1u);
}

TEST_F(HostCaptureStart, WithoutAPrewarmCaptureOfTheShownDisplayIsStarted) {
  makeHost();
  signIn();
  startCapture(nullptr);
  dispatcher.runUntilIdle();
  ASSERT_EQ(capture.streams->streams().size(), 1u);
  EXPECT_EQ(capture.streams->last()->filter().displayID, host->displayID());
  EXPECT_EQ(host->status(), HostStatus::active());
}

TEST_F(HostCaptureStart, AFailedPrewarmIsStartedOnceMoreAndOnlyThatStartCounts) {
  struct Case {
    const char* name;
    bool secondFails;
  };
  for (const Case& c : {Case{"the second start works", false}, Case{"the second start fails too", true}}) {
    SCOPED_TRACE(c.name);
    freshCapture(false);
    makeHost();
    signIn();
    auto failed = std::make_shared<CaptureStartTask>();
    failed->finish(unexpected(CaptureFailure::platform("the prewarm broke")));
    if (c.secondFails) capture.streams->setStartFailure(1, "the stream broke");
    statuses.clear();
    startCapture(failed);
    dispatcher.runUntilIdle();

    EXPECT_EQ(capture.streams->streams().size(), 1u) << "one more start";
    EXPECT_FALSE(log.contains("the prewarm broke")) << "the prewarm's failure is not reported";
    if (!c.secondFails) {
      EXPECT_EQ(statuses, (std::vector<HostStatus>{HostStatus::active()}));
      EXPECT_EQ(typesSentToViewer().front(), "hello");
      continue;
    }
    EXPECT_TRUE(typesSentToViewer().empty());
    const auto sent = channel()->sentOf("notice");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, "capture-failed");
    EXPECT_EQ(sent[0].session, "s1");
    ASSERT_EQ(channel()->sentOf("drop-viewer").size(), 1u);
    EXPECT_FALSE(host->viewer().peer) << "the session ended";
    ASSERT_EQ(statuses.size(), 2u) << "waiting from the session's end, then the problem";
    EXPECT_EQ(statuses[0], HostStatus::waiting());
    const std::string text = statuses[1].problemText();
    EXPECT_EQ(text.rfind("Could not start screen capture: ", 0), 0u) << text;
    EXPECT_NE(text.find("the stream broke"), std::string::npos) << text;
    EXPECT_TRUE(log.contains("capture start failed: ")) << "logged as an error";
    EXPECT_TRUE(log.contains("session ended: capture start failed"));
  }
}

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
  EXPECT_FALSE(host->capturePrewarm());
  EXPECT_FALSE(host->pointerTracker().running());
}

TEST_F(HostCaptureStart, NobodyLeftStopsCaptureAndForgetsItsFramesButAWatcherKeepsItGoing) {
  makeHost();
  signIn();
  startCapture(nullptr);
  dispatcher.runUntilIdle();
  ASSERT_EQ(capture.streams->running().size(), 1u);
  host->heldFrame().store(solidPicture(4, 4, red), 1);

  // A signed-in watcher keeps capture when the primary viewer goes.
  auto watcher = std::make_shared<Watcher>("w1", 1, std::nullopt, std::nullopt, "Viewer 2", SessionSource(),
                                           dispatcher.now());
  watcher->gate = true;
  host->watchers()["w1"] = watcher;
  SignalMessage left("peer-left");
  left.session = "s1";
  channel()->play(left);
  dispatcher.runUntilIdle();
  EXPECT_EQ(capture.streams->running().size(), 1u);

  host->endWatcher(watcher, "viewer left", false, std::nullopt);
  dispatcher.runUntilIdle();
  EXPECT_TRUE(capture.streams->running().empty());
  EXPECT_FALSE(host->heldFrame().take());
  EXPECT_FALSE(host->sinks().contains(watcher->peer));
}

TEST_F(HostCaptureStart, ChangingControllerLetsGoOfHeldInputAndTellsEveryViewer) {
  makeHost();
  signIn();
  ControlMessage press;
  press.t = "key";
  press.code = "KeyA";
  press.down = true;
  host->injector().handle(press);
  dispatcher.runUntilIdle();
  ASSERT_EQ(poster->keysDown().size(), 1u);

  struct Case {
    const char* token;
    const char* line;
  };
  for (const Case& c : {Case{"w1", "control handed over"}, Case{"admin", "control taken back"}}) {
    SCOPED_TRACE(c.token);
    const auto rostersBefore = sentToViewer("roster").size();
    host->changeController(c.token);
    dispatcher.runUntilIdle();
    EXPECT_EQ(host->viewer().controllerToken.value(), c.token);
    EXPECT_TRUE(log.contains(c.line));
    const auto rosters = sentToViewer("roster");
    ASSERT_EQ(rosters.size(), rostersBefore + 1);
    EXPECT_EQ(rosters.back()["controller"], c.token);
    EXPECT_TRUE(poster->keysDown().empty()) << "what was held went up";
  }
}

}  // namespace
