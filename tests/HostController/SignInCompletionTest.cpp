// Letting the primary viewer in, run through the real session steps: what
// each kind of viewer is let in as, the picture held from before sign-in,
// pictures and sound after it, the steps handed on, and a completion that
// comes twice, too late or without a peer.
#include <algorithm>
#include <cstring>

#include "HostController/ViewerSessionFixture.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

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

class SignInCompletionTest : public ViewerSessionFixture {
 protected:
  SignInCompletionTest() {
    // Capture of the main display sends one picture as soon as it starts:
    // the one held until sign-in.
    capture.streams->setAutoColor(1, 0x203040);
  }

  // Notes the steps handed on by the sign-in.
  void recordSteps() {
    auto& k = host->hooks();
    k.beginFeatures = [this](const std::shared_ptr<PeerSession>& peer, bool clipboard) {
      steps.push_back(std::string("features") + (clipboard ? " with clipboard" : ""));
      EXPECT_EQ(peer, host->viewer().peer);
    };
    k.startLockWatch = [this] { steps.push_back("lock watch"); };
    k.startCapture = [this](const std::weak_ptr<ViewerSession>& g, const std::shared_ptr<CaptureStartTask>& prewarm) {
      steps.push_back(std::string("capture") + (prewarm ? " taking over the prewarm" : ""));
      EXPECT_EQ(g.lock(), host->viewerHandle());
    };
  }

  // A viewer joins through `channel`, answers with `make` and opens its
  // control channel; answers the session.
  std::shared_ptr<ViewerSession> signIn(FakeSignalTransport& channel, const std::string& session,
                  const std::function<SignalMessage(const SignalMessage&)>& make,
                  std::optional<std::string> provider = std::string("anonymous")) {
    join(channel, session, std::move(provider));
    auto offer = lastOffer(channel);
    EXPECT_TRUE(offer);
    if (!offer) return nullptr;
    play(channel, make(*offer));
    openControl();
    return host->viewerHandle();
  }

  std::shared_ptr<FakeVideoSender> screen() { return webrtc.record->sender("screen"); }

  std::vector<std::string> steps;
};

TEST_F(SignInCompletionTest, EachKindOfViewerIsLetInAsItSignedIn) {
  struct Case {
    const char* name;
    bool support;
    const char* mode;
    bool restricted;
    const char* line;
    const char* features;
  };
  const Case cases[] = {
      {"guest", true, "temp", true, "signed in with the ID and password", "features"},
      {"owner", false, "owner", false, "signed in with a Google account", "features with clipboard"},
      {"paired device", false, "device", false, "signed in as a paired device", "features with clipboard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    steps.clear();
    c.support ? supportHost() : macHost();
    recordSteps();
    auto device = pairing->addDevice("Laptop", Date{1.7e9});
    const std::string id = c.support ? supportCode : macId;
    signIn(fb(), "s1", [&](const SignalMessage& o) {
      if (std::string(c.mode) == "temp") return guestAnswer(o, password, id);
      if (std::string(c.mode) == "owner") return answer(o, "owner", std::nullopt, id);
      return answer(o, "device", device.key, id, device.id);
    }, std::string(c.mode) == "owner" ? std::optional<std::string>("google.com") : std::nullopt);

    ViewerSession& v = host->viewer();
    EXPECT_TRUE(v.gate.value());
    EXPECT_EQ(v.restricted.value(), c.restricted);
    EXPECT_EQ(v.controllerToken.value(), "admin");
    EXPECT_FALSE(v.soundOn.value());
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_TRUE(log.contains("viewer authenticated"));
    EXPECT_TRUE(v.linkMarks.count("signin"));
    EXPECT_EQ(steps, (std::vector<std::string>{c.features, "lock watch", "capture taking over the prewarm"}));
    EXPECT_FALSE(host->capturePrewarm()) << "taken over";
    EXPECT_EQ(pairing->device(device.id)->lastUsed.has_value(), std::string(c.mode) == "device")
        << "a paired device is marked used";

    dispatcher.advance(60s);
    EXPECT_TRUE(v.peer) << "no deadline ends a viewer that is in";
    host->disconnectViewer();
    pairing->removeAllDevices();
  }
}

TEST_F(SignInCompletionTest, TheHeldPictureGoesOutAtOnceThenEveryPictureAndSoundOnlyWhenAskedFor) {
  supportHost();
  join(fb(), "s1");
  auto offer = *lastOffer(fb());
  play(fb(), guestAnswer(offer, password, supportCode));
  ASSERT_TRUE(screen());
  EXPECT_FALSE(screen()->enabled()) << "the track starts disabled";
  EXPECT_TRUE(screen()->frames().empty()) << "nothing before sign-in";

  openControl();
  dispatcher.runUntilIdle();
  EXPECT_TRUE(screen()->enabled());
  EXPECT_EQ(screen()->frames().size(), 1u) << "the picture held from before sign-in";
  EXPECT_TRUE(host->sinks().contains(host->viewer().peer));

  auto stream = capture.streams->last();
  stream->emitPicture(0x405060);
  dispatcher.runUntilIdle();
  EXPECT_EQ(screen()->frames().size(), 2u);

  // Sound: only while the viewer asked for it and the channel is open.
  auto audio = webrtc.record->channel("audio");
  audio->setState(DataChannelState::open);
  stream->emitAudio(stereo(960, 0.25f));
  dispatcher.runUntilIdle();
  EXPECT_TRUE(audio->sent().empty()) << "off after sign-in";
  host->viewer().soundOn.setValue(true);
  stream->emitAudio(stereo(960, 0.25f));
  dispatcher.runUntilIdle();
  ASSERT_EQ(audio->sent().size(), 1u);
  EXPECT_EQ(audio->sent()[0].bytes.size(), 3840u);
  EXPECT_TRUE(audio->sent()[0].binary);
  audio->setBufferedAmount(200000);
  stream->emitAudio(stereo(960, 0.25f));
  dispatcher.runUntilIdle();
  EXPECT_EQ(audio->sent().size(), 1u) << "dropped while the channel is full";
}

TEST_F(SignInCompletionTest, ASecondCompletionAStaleOneOrOneWithoutAPeerChangesNothing) {
  supportHost();
  recordSteps();
  const auto g = signIn(fb(), "s1", [this](const SignalMessage& o) { return guestAnswer(o, password, supportCode); });
  ASSERT_EQ(steps.size(), 3u);
  dispatcher.runUntilIdle();
  const size_t frames = screen()->frames().size();

  host->viewer().soundOn.setValue(true);
  host->hooks().becameAuthenticated(g);
  host->hooks().becameAuthenticated(endedSession());
  dispatcher.runUntilIdle();
  EXPECT_EQ(steps.size(), 3u);
  EXPECT_TRUE(host->viewer().soundOn.value()) << "a second completion leaves the session as it is";
  EXPECT_EQ(screen()->frames().size(), frames);

  // Not yet in, but the completion is of an ended session, or comes
  // without a peer.
  SignalMessage left("peer-left");
  left.session = "s1";
  play(fb(), left);
  join(fb(), "s2");
  ASSERT_EQ(host->viewer().primarySession, "s2");
  const auto g2 = host->viewerHandle();
  host->hooks().becameAuthenticated(g);
  auto peer = host->viewer().peer;
  host->viewer().peer = nullptr;
  host->hooks().becameAuthenticated(g2);
  host->viewer().peer = peer;
  EXPECT_FALSE(host->viewer().gate.value());
  EXPECT_EQ(host->viewer().controllerToken.value(), std::nullopt);
  EXPECT_EQ(steps.size(), 3u);
}

// ---- the whole road: the control channel's frames lead to sign-in ----

TEST_F(SignInCompletionTest, AnOwnerLogsInAndAPairingDevicePairsOnTheControlChannel) {
  pairing->setPassword("an-access-password");
  pairing->setRequirePassword(true);
  macHost();
  auto control = [this](const std::string& frame) {
    webrtc.record->channel("control")->receive(frame, false);
    dispatcher.runUntilIdle();
  };

  signIn(fb(), "o1", [this](const SignalMessage& o) { return answer(o, "owner", std::nullopt, macId); },
         std::string("google.com"));
  ASSERT_FALSE(controlSent().empty());
  EXPECT_EQ(controlSent()[0]["t"], "challenge");
  EXPECT_EQ(controlSent()[0]["password"], true);
  control(R"({"t":"chat","text":"not yet"})");
  control(R"({"t":"login","password":"wrong"})");
  EXPECT_FALSE(host->viewer().gate.value());
  EXPECT_EQ(controlSent().back()["t"], "login-failed");
  control(R"({"t":"login","password":"an-access-password"})");
  EXPECT_TRUE(host->viewer().gate.value());
  EXPECT_FALSE(host->viewer().restricted.value());
  EXPECT_TRUE(log.contains("signed in with a Google account"));
  host->disconnectViewer();

  host->beginPairing("ABCD2345", host->tempKeeper().now());
  signIn(fb(), "p1", [this](const SignalMessage& o) {
    return answer(o, "pair", PairingCode::key("ABCD2345", macId, *o.nonce), macId);
  });
  EXPECT_EQ(controlSent()[0]["password"], false);
  control(R"({"t":"pair","name":"Phone"})");
  ASSERT_EQ(pairing->devices().size(), 1u);
  // "paired" answers the request; the greeting of the now signed-in viewer follows it.
  std::vector<std::string> kinds;
  for (const auto& m : controlSent()) kinds.push_back(m["t"].get<std::string>());
  auto paired = std::find(kinds.begin(), kinds.end(), "paired");
  ASSERT_NE(paired, kinds.end());
  EXPECT_EQ(std::find(kinds.begin(), paired, "hello"), paired);
  EXPECT_TRUE(host->viewer().gate.value());
  EXPECT_FALSE(host->pairingWindow());
  EXPECT_TRUE(log.contains("signed in as a paired device"));
}

TEST_F(SignInCompletionTest, ASupportViewerIsLetInOnlyWhenThePersonAllowsIt) {
  supportHost();
  std::function<void(bool)> reply;
  host->setOnConsent([&](std::function<void(bool)> r) { reply = std::move(r); });
  signIn(fb(), "s1", [this](const SignalMessage& o) { return guestAnswer(o, password, supportCode); });
  ASSERT_TRUE(reply);
  EXPECT_EQ(said(fb()).back(), "notice:waiting-approval");
  EXPECT_FALSE(host->viewer().gate.value());
  dispatcher.runUntilIdle();
  EXPECT_TRUE(screen()->frames().empty()) << "no picture while the person decides";
  webrtc.record->channel("pointer")->receive(R"({"t":"move","x":0.5,"y":0.5})", false);
  dispatcher.runUntilIdle();
  EXPECT_TRUE(poster->take().empty()) << "no input either";

  reply(true);
  dispatcher.runUntilIdle();
  EXPECT_TRUE(host->viewer().gate.value());
  EXPECT_TRUE(host->viewer().restricted.value());
  EXPECT_EQ(screen()->frames().size(), 1u);
  webrtc.record->channel("pointer")->receive(R"({"t":"move","x":0.5,"y":0.5})", false);
  dispatcher.runUntilIdle();
  EXPECT_EQ(poster->take().size(), 1u) << "a guest in control moves the pointer";
}

}  // namespace
