// Letting the primary viewer in along the whole road of a session: the
// answer check, the control channel's frames, the consent question and the
// real steps after sign-in, over fake channels, capture and WebRTC.
#include <algorithm>

#include "HostController/ViewerSessionFixture.h"
#include "TestSupport/HostInside.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class SignInRoad : public ViewerSessionFixture {
 protected:
  SignInRoad() {
    // Capture of the main display sends one picture as soon as it starts:
    // the one held until sign-in.
    capture.streams->setAutoColor(1, 0x203040);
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
    return inside(*host).viewerHandle();
  }

  std::shared_ptr<FakeVideoSender> screen() { return webrtc.record->sender("screen"); }
};

TEST_F(SignInRoad, EachKindOfViewerIsLetInAsItSignedIn) {
  struct Case {
    const char* name;
    bool support;
    const char* mode;
    bool restricted;
    const char* line;
  };
  const Case cases[] = {
      {"guest", true, "temp", true, "signed in with the ID and password"},
      {"owner", false, "owner", false, "signed in with a Google account"},
      {"paired device", false, "device", false, "signed in as a paired device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.support ? supportHost() : macHost();
    auto device = pairing->addDevice("Laptop", Date{1.7e9});
    const std::string id = c.support ? supportCode : macId;
    signIn(fb(), "s1", [&](const SignalMessage& o) {
      if (std::string(c.mode) == "temp") return guestAnswer(o, password, id);
      if (std::string(c.mode) == "owner") return answer(o, "owner", std::nullopt, id);
      return answer(o, "device", device.key, id, device.id);
    }, std::string(c.mode) == "owner" ? std::optional<std::string>("google.com") : std::nullopt);

    ViewerSession& v = inside(*host).viewer();
    EXPECT_TRUE(v.gate.value());
    EXPECT_EQ(v.restricted.value(), c.restricted);
    EXPECT_EQ(v.controllerToken.value(), ControlHolder::primary());
    EXPECT_FALSE(v.soundOn.value());
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_TRUE(log.contains("viewer authenticated"));
    EXPECT_TRUE(v.linkMarks.count("signin"));
    EXPECT_FALSE(inside(*host).capturePrewarm()) << "taken over";
    const auto sent = controlSent();
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const json::Value& m) { return m["t"] == "hello"; }), 1)
        << "the capture start greeted the viewer";
    EXPECT_EQ(pairing->device(device.id)->lastUsed.has_value(), std::string(c.mode) == "device")
        << "a paired device is marked used";

    dispatcher.advance(60s);
    EXPECT_TRUE(v.peer) << "no deadline ends a viewer that is in";
    host->disconnectViewer();
    pairing->removeAllDevices();
  }
}

// ---- the whole road: the control channel's frames lead to sign-in ----

TEST_F(SignInRoad, AnOwnerLogsInAndAPairingDevicePairsOnTheControlChannel) {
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
  EXPECT_FALSE(inside(*host).viewer().gate.value());
  EXPECT_EQ(controlSent().back()["t"], "login-failed");
  control(R"({"t":"login","password":"an-access-password"})");
  EXPECT_TRUE(inside(*host).viewer().gate.value());
  EXPECT_FALSE(inside(*host).viewer().restricted.value());
  EXPECT_TRUE(log.contains("signed in with a Google account"));
  host->disconnectViewer();

  std::vector<std::string> pairedNames;
  host->setOnPaired([&](const std::string& name) { pairedNames.push_back(name); });
  host->beginPairing("ABCD2345", inside(*host).tempKeeper().now());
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
  EXPECT_TRUE(inside(*host).viewer().gate.value());
  EXPECT_FALSE(host->pairingWindow());
  EXPECT_EQ(pairedNames, std::vector<std::string>{"Phone"}) << "the owner is told";
  EXPECT_TRUE(log.contains("signed in as a paired device"));
}

TEST_F(SignInRoad, ASupportViewerIsLetInOnlyWhenThePersonAllowsIt) {
  supportHost();
  std::function<void(bool)> reply;
  host->setOnConsent([&](std::function<void(bool)> r) { reply = std::move(r); });
  signIn(fb(), "s1", [this](const SignalMessage& o) { return guestAnswer(o, password, supportCode); });
  ASSERT_TRUE(reply);
  EXPECT_EQ(said(fb()).back(), "notice:waiting-approval");
  EXPECT_FALSE(inside(*host).viewer().gate.value());
  dispatcher.runUntilIdle();
  EXPECT_TRUE(screen()->frames().empty()) << "no picture while the person decides";
  webrtc.record->channel("pointer")->receive(R"({"t":"move","x":0.5,"y":0.5})", false);
  dispatcher.runUntilIdle();
  EXPECT_TRUE(poster->take().empty()) << "no input either";

  reply(true);
  dispatcher.runUntilIdle();
  EXPECT_TRUE(inside(*host).viewer().gate.value());
  EXPECT_TRUE(inside(*host).viewer().restricted.value());
  EXPECT_EQ(screen()->frames().size(), 1u);
  webrtc.record->channel("pointer")->receive(R"({"t":"move","x":0.5,"y":0.5})", false);
  dispatcher.runUntilIdle();
  EXPECT_EQ(poster->take().size(), 1u) << "a guest in control moves the pointer";
}

}  // namespace
