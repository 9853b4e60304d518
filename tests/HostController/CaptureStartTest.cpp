// The capture start over its own fake road: the prewarm taken over or
// started again, "hello", the bandwidth watch and the roster once capture
// runs, then `active`; the failure road; the stop when nobody watches any
// more; and the hand-over of control.
#include "HostController/PictureStepFixture.h"
#include "TessalyCore/HostController/CaptureStart.h"

using namespace tessaly;
using namespace tessaly::test;

namespace {

// Records what the step asks, in order; "hello" facts are read at once.
class FakeCaptureRoad final : public CaptureStart::Road {
 public:
  explicit FakeCaptureRoad(std::shared_ptr<ViewerSession> session) : session(std::move(session)) {}
  ViewerSession& current() override { return *session; }
  bool watcherSignedIn() const override { return watcherIn; }
  uint32_t displayID() const override { return shown; }
  void send(SignalMessage message) override {
    calls.push_back("send " + message.t + (message.code ? " " + *message.code : ""));
  }
  void endSession(const std::string& reason) override { calls.push_back("end " + reason); }
  void setStatus(const HostStatus& status) override {
    calls.push_back("status " + toString(status));
    statuses.push_back(status);
  }
  // Notes who holds control by the time held input is let go.
  void releaseInput() override {
    calls.push_back("release input, control with " + session->controllerToken.value().rosterName().value_or("nobody"));
  }
  void readFacts(bool guest, const std::weak_ptr<ViewerSession>& viewerSession,
                 std::function<void(const HelloRoster::Facts&)> done) override {
    calls.push_back(std::string("read facts") + (guest ? " of a guest" : ""));
    done(HelloRoster::Facts{});
  }
  void sendHello(const HelloRoster::Facts&) override { calls.push_back("hello"); }
  void startBandwidthWatch() override { calls.push_back("bandwidth watch"); }
  void broadcastRoster() override { calls.push_back("roster"); }

  std::shared_ptr<ViewerSession> session;
  bool watcherIn = false;
  uint32_t shown = 1;
  std::vector<std::string> calls;
  std::vector<HostStatus> statuses;
};

class CaptureStartStep : public PictureStepFixture {
 protected:
  CaptureStartStep() { signIn(*session); }

  // Starts capture as the session's start does before the offer, and
  // answers the prewarm to hand to the capture-start task.
  std::shared_ptr<CaptureStartTask> prewarm(const std::shared_ptr<ViewerSession>& of) {
    auto task = std::make_shared<CaptureStartTask>();
    picture.capturer().start(1, [task](const CaptureStatus& status) { task->finish(status); });
    picture.prewarm() = CapturePrewarm{of, task};
    return task;
  }

  // The session ends: a blank one becomes current.
  void endSession() {
    session->markEnded();
    road->session = ViewerSession::next(*session);
  }

  std::shared_ptr<ViewerSession> session = ViewerSession::make(dispatcher.main());
  std::shared_ptr<FakeCaptureRoad> road = std::make_shared<FakeCaptureRoad>(session);
  std::shared_ptr<CaptureStart> step = CaptureStart::make(dispatcher.main(), picture, pointer, road);
  const std::vector<std::string> runningCalls{"read facts of a guest", "hello", "bandwidth watch", "roster",
                                              "status active"};
};

TEST_F(CaptureStartStep, APrewarmStillStartingIsAwaitedNotRepeatedAndHelloComesOnceCaptureRuns) {
  auto task = prewarm(session);
  step->start(session, task);
  EXPECT_TRUE(road->calls.empty()) << "nothing before capture runs";
  EXPECT_FALSE(task->done());

  dispatcher.runUntilIdle();
  ASSERT_TRUE(task->done());
  EXPECT_EQ(capture.streams->streams().size(), 1u) << "the prewarm start is the only one";
  EXPECT_EQ(road->calls, runningCalls);
  EXPECT_TRUE(pointer.running());
  EXPECT_TRUE(log.contains("capture started"));
  EXPECT_TRUE(log.contains("link: steps ")) << "the screen step is marked and the steps written";
  EXPECT_EQ(session->linkMarks.count("screen"), 1u);
}

TEST_F(CaptureStartStep, WithoutAPrewarmCaptureOfTheShownDisplayIsStarted) {
  road->shown = 2;
  step->start(session, nullptr);
  dispatcher.runUntilIdle();
  ASSERT_EQ(capture.streams->streams().size(), 1u);
  EXPECT_EQ(capture.streams->last()->filter().displayID, 2u);
  EXPECT_EQ(road->calls, runningCalls);
}

TEST_F(CaptureStartStep, AFailedPrewarmIsStartedOnceMoreAndOnlyThatStartCounts) {
  for (bool secondFails : {false, true}) {
    SCOPED_TRACE(secondFails ? "the second start fails too" : "the second start works");
    capture.streams->setStartFailure(1, secondFails ? std::optional<std::string>("the stream broke") : std::nullopt);
    road->calls.clear();
    const auto streams = capture.streams->streams().size();
    auto failed = std::make_shared<CaptureStartTask>();
    failed->finish(unexpected(CaptureFailure::platform("the prewarm broke")));
    step->start(session, failed);
    dispatcher.runUntilIdle();

    EXPECT_EQ(capture.streams->streams().size(), streams + 1) << "one more start";
    EXPECT_FALSE(log.contains("the prewarm broke")) << "the prewarm's failure is not reported";
    if (!secondFails) {
      EXPECT_EQ(road->calls, runningCalls);
      continue;
    }
    ASSERT_EQ(road->calls.size(), 4u);
    EXPECT_EQ(road->calls[0], "send notice capture-failed");
    EXPECT_EQ(road->calls[1], "send drop-viewer");
    EXPECT_EQ(road->calls[2], "end capture start failed");
    const std::string text = road->statuses.back().problemText();
    EXPECT_EQ(text.rfind("Could not start screen capture: ", 0), 0u) << text;
    EXPECT_NE(text.find("the stream broke"), std::string::npos) << text;
    EXPECT_TRUE(log.contains("capture start failed: ")) << "logged as an error";
  }
}

TEST_F(CaptureStartStep, ASessionThatEndsWhileCaptureStartsHearsNothing) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the start fails" : "the start works");
    if (fails) capture.streams->setStartFailure(1, "the stream broke");
    session = ViewerSession::make(dispatcher.main());
    road->session = session;
    road->calls.clear();
    auto task = prewarm(session);
    step->start(session, task);
    step->start(session, nullptr);
    endSession();
    dispatcher.runUntilIdle();
    EXPECT_TRUE(road->calls.empty()) << "no hello, no roster, no status, no notice";
    EXPECT_FALSE(log.contains("capture start failed")) << "a failure of an ended session is dropped";
    EXPECT_FALSE(session->linkMarks.count("screen"));
  }
  // A session that ended before the start asks for nothing at all.
  const auto streams = capture.streams->streams().size();
  step->start(session, nullptr);
  dispatcher.runUntilIdle();
  EXPECT_EQ(capture.streams->streams().size(), streams);
}

TEST_F(CaptureStartStep, NobodyLeftStopsCaptureAndForgetsItsFramesButAWatcherKeepsItGoing) {
  step->start(session, nullptr);
  dispatcher.runUntilIdle();
  ASSERT_EQ(capture.streams->running().size(), 1u);
  picture.heldFrame().store(solidPicture(4, 4, 0xff0000), 1);
  auto peer = session->peer;
  ASSERT_TRUE(picture.sinks().contains(peer));

  step->stopCaptureIfNobodyWatches();
  EXPECT_TRUE(pointer.running()) << "the primary viewer still watches";
  endSession();
  road->watcherIn = true;
  step->stopCaptureIfNobodyWatches();
  dispatcher.runUntilIdle();
  EXPECT_EQ(capture.streams->running().size(), 1u) << "a signed-in watcher keeps capture";

  road->watcherIn = false;
  step->stopCaptureIfNobodyWatches();
  dispatcher.runUntilIdle();
  EXPECT_TRUE(capture.streams->running().empty());
  EXPECT_FALSE(picture.heldFrame().take());
  EXPECT_FALSE(picture.sinks().contains(peer));
  EXPECT_FALSE(pointer.running());
}

TEST_F(CaptureStartStep, TheStopWaitsForAPrewarmUnderWayAndLeavesANewViewersPrewarmRunning) {
  for (bool newViewer : {true, false}) {
    SCOPED_TRACE(newViewer ? "a new viewer's prewarm begins" : "nobody comes");
    session = ViewerSession::make(dispatcher.main());
    road->session = session;
    prewarm(session);
    endSession();
    step->stopCaptureIfNobodyWatches();
    EXPECT_FALSE(picture.prewarm()) << "the ended session's prewarm is let go";
    std::shared_ptr<CaptureStartTask> second;
    if (newViewer) second = prewarm(road->session);
    dispatcher.runUntilIdle();
    if (newViewer) {
      ASSERT_TRUE(second->done());
      EXPECT_EQ(capture.streams->running().size(), 1u) << "capture runs for the new viewer";
      picture.prewarm().reset();
      step->stopCaptureIfNobodyWatches();
      dispatcher.runUntilIdle();
    }
    EXPECT_TRUE(capture.streams->running().empty());
  }
}

TEST_F(CaptureStartStep, ChangingControllerStoresTheNewHolderThenLetsGoOfHeldInputAndTellsEveryViewer) {
  struct Case {
    ControlHolder holder;
    const char* line;
    const char* release;
  };
  for (const Case& c : {Case{ControlHolder::watcher("w1"), "control handed over", "release input, control with w1"},
                        Case{ControlHolder::primary(), "control taken back", "release input, control with admin"}}) {
    SCOPED_TRACE(c.line);
    road->calls.clear();
    step->changeController(c.holder);
    EXPECT_EQ(session->controllerToken.value(), c.holder);
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_EQ(road->calls, (std::vector<std::string>{c.release, "roster"}))
        << "input of the old holder still queued finds it out of control";
  }
}

TEST_F(CaptureStartStep, WithoutItsRoadNothingHappens) {
  road.reset();
  step->start(session, nullptr);
  step->stopCaptureIfNobodyWatches();
  step->changeController(ControlHolder::watcher("w1"));
  dispatcher.runUntilIdle();
  EXPECT_TRUE(capture.streams->streams().empty());
  EXPECT_EQ(session->controllerToken.value(), ControlHolder::primary());
}

}  // namespace
