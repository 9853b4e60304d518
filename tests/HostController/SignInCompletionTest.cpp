// Letting the primary viewer in, the step alone over a fake road: what each
// kind of viewer is let in as, the steps it hands on and the prewarm it
// takes over, the picture held from before sign-in, pictures and sound
// after it, and a completion that comes twice, too late or without a peer.
#include <gtest/gtest.h>

#include <cstring>

#include "HostController/Acceptances.h"
#include "TessalyCore/HostController/SignInCompletion.h"
#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TessalyCore/WebRTC/PeerSession.h"
#include "TestSupport/FakeCapturePlatform.h"
#include "TestSupport/FakePeerConnection.h"
#include "TestSupport/FakeSecretStore.h"
#include "TestSupport/LogCapture.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

// Makes one buffer of interleaved two-channel float samples, all set to value: frames × 2 floats
// of 4 bytes each, so 960 frames give 7680 bytes.
AudioSample stereo(size_t frames, float value) {
  AudioSample s;
  AudioBuffer b;
  b.channels = 2;
  std::vector<float> samples(frames * 2, value);
  b.data.resize(samples.size() * 4);
  std::memcpy(b.data.data(), samples.data(), b.data.size());
  s.buffers.push_back(std::move(b));
  return s;
}

// Notes the steps handed on, in order; holds a prewarm start to take.
class FakeSignInRoad final : public SignInCompletion::Road {
 public:
  void updatePointerInVideo() override { steps.push_back("pointer in video"); }
  void beginFeatures(const std::shared_ptr<PeerSession>& peer, bool clipboard) override {
    steps.push_back(std::string("features") + (clipboard ? " with clipboard" : ""));
    featuresPeer = peer;
  }
  void startLockWatch() override { steps.push_back("lock watch"); }
  // Hands the held prewarm over once. The optional is reset after the move because a moved-from
  // optional still holds a value, and the tests read an empty prewarm as proof that it was taken.
  std::optional<CapturePrewarm> takeCapturePrewarm() override {
    auto taken = std::move(prewarm);
    prewarm.reset();
    return taken;
  }
  void startCapture(const std::weak_ptr<ViewerSession>& viewerSession,
                    const std::shared_ptr<CaptureStartTask>& task) override {
    // A non-null task means the completion passed along the prewarmed start to take over. Without
    // one the step is noted as plain "capture".
    steps.push_back(std::string("capture") + (task ? " taking over the prewarm" : ""));
    captureFor = viewerSession.lock();
  }

  std::vector<std::string> steps;
  std::shared_ptr<PeerSession> featuresPeer;
  std::shared_ptr<ViewerSession> captureFor;
  std::optional<CapturePrewarm> prewarm;
};

class SignInCompletionTest : public ::testing::Test {
 protected:
  SignInCompletionTest() {
    // One display, id 1, which prewarm below starts capturing.
    capture.displays->setDisplays({{1, std::string("Left"), {0, 0, 1000, 800}, DisplayMode{2000, 1600}, true}});
    // Capture of the display sends one picture as soon as it starts.
    capture.streams->setAutoColor(1, 0x203040);
  }
  // Stops capture and drains queued work while every member the capture callbacks touch is still
  // alive.
  ~SignInCompletionTest() override {
    capturer->stop();
    dispatcher.runUntilIdle();
  }

  // A viewer accepted as `accepted`, with its peer, its answer and sign-in
  // deadlines running, not yet in.
  std::shared_ptr<ViewerSession> accepted(Handshake::Accepted accepted) {
    // The session is not yet signed in. Its answer deadline (8s) and sign-in deadline (40s) only
    // bump deadlinesDue, so a test can see whether either fired.
    auto s = ViewerSession::make(dispatcher.main());
    s->peer = PeerSession::create(dispatcher, webrtc, {}, dispatcher.main(), {});
    s->accepted = std::move(accepted);
    s->answerDeadline = s->schedule(8s, [this] { ++deadlinesDue; });
    s->signInDeadline = s->schedule(40s, [this] { ++deadlinesDue; });
    return s;
  }

  // Starts capture before sign-in as the session's start does, holding its
  // pictures; hands the start to the road as this session's prewarm.
  std::shared_ptr<CaptureStartTask> prewarm(const std::shared_ptr<ViewerSession>& s) {
    auto task = std::make_shared<CaptureStartTask>();
    std::weak_ptr<HeldFrame> held = heldFrame;
    // The handler holds the held frame weakly, so pictures stop being stored once the fixture's
    // holder is gone.
    capturer->setFrameHandler([held](const PixelBufferRef& picture, int64_t ns) {
      if (auto h = held.lock()) h->store(picture, ns);
    });
    capturer->start(1, [task](const CaptureStatus& status) { task->finish(status); });
    // Lets the start finish, so the display's first picture is already in heldFrame before
    // sign-in.
    dispatcher.runUntilIdle();
    road.prewarm = CapturePrewarm{s, task};
    return task;
  }

  std::shared_ptr<FakeVideoSender> screen() { return webrtc.record->sender("screen"); }

  VirtualDispatcher dispatcher;
  FakeCapturePlatform capture;
  FakePeerConnectionFactory webrtc;
  LogCapture log;
  std::shared_ptr<PairingStore> pairing =
      std::make_shared<PairingStore>(std::make_shared<FakeSecretStore>(), 1000);
  std::shared_ptr<ScreenCapturer> capturer =
      ScreenCapturer::make(dispatcher, capture.platform, dispatcher.makeSerial("tessaly.capture-control"));
  std::shared_ptr<FrameSinks> sinks = std::make_shared<FrameSinks>();
  std::shared_ptr<HeldFrame> heldFrame = std::make_shared<HeldFrame>();
  FakeSignInRoad road;
  // Declared after every part it is built from, since members are initialised in declaration
  // order.
  SignInCompletion step{SignInCompletion::Parts{dispatcher, pairing, capturer, sinks, heldFrame}, road};
  int deadlinesDue = 0;
};

TEST_F(SignInCompletionTest, EachKindOfViewerIsLetInAsItSignedIn) {
  auto device = pairing->addDevice("Laptop", Date{1.7e9});
  struct Case {
    const char* name;
    Handshake::Accepted accepted;
    bool restricted;
    const char* line;
    const char* features;
  };
  const Case cases[] = {
      {"guest", guestAcceptance(), true, "signed in with the ID and password", "features"},
      {"owner", ownerAcceptance(), false, "signed in with a Google account", "features with clipboard"},
      {"paired device", deviceAcceptance(device), false, "signed in as a paired device", "features with clipboard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all the cases in this loop, so the noted steps and the deadline
    // count are reset for each one.
    road.steps.clear();
    deadlinesDue = 0;
    const auto s = accepted(c.accepted);
    prewarm(s);
    // Sound is turned on before completion so the test can check that completion turns it off
    // again.
    s->soundOn.setValue(true);
    // After this one-second advance, the "signin" link mark is expected to read 1.0.
    dispatcher.advance(1s);
    step.becameAuthenticated(s);

    EXPECT_TRUE(s->gate.value());
    EXPECT_EQ(s->restricted.value(), c.restricted);
    EXPECT_EQ(s->controllerToken.value(), ControlHolder::primary());
    EXPECT_FALSE(s->soundOn.value()) << "off until the viewer asks for it";
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_TRUE(log.contains("viewer authenticated"));
    EXPECT_EQ(s->linkMarks.at("signin"), 1.0);
    EXPECT_EQ(s->adminSince, dispatcher.now());
    EXPECT_EQ(road.steps, (std::vector<std::string>{"pointer in video", c.features, "lock watch",
                                                    "capture taking over the prewarm"}));
    EXPECT_EQ(road.featuresPeer, s->peer);
    EXPECT_EQ(road.captureFor, s);
    EXPECT_FALSE(road.prewarm) << "taken over";
    EXPECT_TRUE(sinks->contains(s->peer));
    EXPECT_TRUE(screen()->enabled());
    // Only a paired device gets its last-used time set. Guests and owners leave it unset.
    EXPECT_EQ(pairing->device(device.id)->lastUsed.has_value(), std::string(c.name) == "paired device")
        << "a paired device is marked used";

    // Sixty seconds passes both the 8s and the 40s deadline, so any that completion failed to
    // cancel would fire.
    dispatcher.advance(60s);
    EXPECT_EQ(deadlinesDue, 0) << "no deadline ends a viewer that is in";
    // Ends this viewer and stops capture, so the next case starts with no sink and no running
    // capture.
    s->markEnded();
    sinks->remove(s->peer);
    capturer->stop();
    dispatcher.runUntilIdle();
  }
}

TEST_F(SignInCompletionTest, APrewarmOfAnotherSessionIsNotTakenOverButLetGo) {
  const auto s = accepted(guestAcceptance());
  // The prewarm belongs to a different session. Completion still takes it from the road, leaving
  // it empty, but starts capture afresh with no task.
  prewarm(ViewerSession::make(dispatcher.main()));
  step.becameAuthenticated(s);
  EXPECT_EQ(road.steps.back(), "capture");
  EXPECT_FALSE(road.prewarm);
}

TEST_F(SignInCompletionTest, TheHeldPictureGoesOutAtOnceThenEveryPictureAndSoundOnlyWhenAskedFor) {
  const auto s = accepted(guestAcceptance());
  prewarm(s);
  ASSERT_TRUE(screen());
  EXPECT_FALSE(screen()->enabled()) << "the track starts disabled";
  EXPECT_TRUE(screen()->frames().empty()) << "nothing before sign-in";
  ASSERT_TRUE(heldFrame->latest());

  step.becameAuthenticated(s);
  dispatcher.runUntilIdle();
  EXPECT_TRUE(screen()->enabled());
  // Enabling the track sends out at once the one picture held since the prewarm. Each later
  // picture adds one more.
  EXPECT_EQ(screen()->frames().size(), 1u) << "the picture held from before sign-in";

  auto stream = capture.streams->last();
  stream->emitPicture(0x405060);
  dispatcher.runUntilIdle();
  EXPECT_EQ(screen()->frames().size(), 2u);

  // Sound: only while the viewer asked for it and the channel is open.
  auto audio = webrtc.record->channel("audio");
  // Audio is only sent on an open channel, so it is opened first. The first chunk is still dropped
  // because completion turned sound off.
  audio->setState(DataChannelState::open);
  stream->emitAudio(stereo(960, 0.25f));
  dispatcher.runUntilIdle();
  EXPECT_TRUE(audio->sent().empty()) << "off after sign-in";
  s->soundOn.setValue(true);
  stream->emitAudio(stereo(960, 0.25f));
  dispatcher.runUntilIdle();
  ASSERT_EQ(audio->sent().size(), 1u);
  // The 960 stereo frames are 7680 bytes of float input. They go out as a single binary message of
  // 3840 bytes, half that size.
  EXPECT_EQ(audio->sent()[0].bytes.size(), 3840u);
  EXPECT_TRUE(audio->sent()[0].binary);
  // With 200000 bytes already buffered on the channel, the next chunk is expected to be dropped
  // rather than queued.
  audio->setBufferedAmount(200000);
  stream->emitAudio(stereo(960, 0.25f));
  dispatcher.runUntilIdle();
  EXPECT_EQ(audio->sent().size(), 1u) << "dropped while the channel is full";

  s->markEnded();
  stream->emitAudio(stereo(960, 0.25f));
  dispatcher.runUntilIdle();
  EXPECT_EQ(audio->sent().size(), 1u) << "nothing once the session ended";
}

TEST_F(SignInCompletionTest, ASecondCompletionAStaleOneOrOneWithoutAPeerChangesNothing) {
  const auto s = accepted(guestAcceptance());
  step.becameAuthenticated(s);
  ASSERT_EQ(road.steps.size(), 4u);
  dispatcher.runUntilIdle();

  // The first completion turned sound off. Turning it on again shows whether the second completion
  // touches the session, and it must not.
  s->soundOn.setValue(true);
  step.becameAuthenticated(s);
  auto ended = ViewerSession::make(dispatcher.main());
  ended->markEnded();
  // A session that has ended is ignored even though it was never let in.
  step.becameAuthenticated(ended);
  EXPECT_EQ(road.steps.size(), 4u);
  EXPECT_TRUE(s->soundOn.value()) << "a second completion leaves the session as it is";

  // Not yet in, but the completion is of an ended session, or comes
  // without a peer.
  const auto next = accepted(guestAcceptance());
  s->markEnded();
  step.becameAuthenticated(s);
  auto peer = next->peer;
  // The peer is taken away only for this one call and put back afterwards.
  next->peer = nullptr;
  step.becameAuthenticated(next);
  next->peer = peer;
  EXPECT_FALSE(next->gate.value());
  EXPECT_EQ(next->controllerToken.value(), ControlHolder::none());
  EXPECT_EQ(road.steps.size(), 4u);
}

}  // namespace
