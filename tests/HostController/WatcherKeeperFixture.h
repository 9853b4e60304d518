#pragma once
// The watcher keeper on its own, in virtual time: a fake road standing for
// the rest of the host (a primary viewer's session, roster and pointer
// reckoning counted, an injector over a recording poster), a Firebase
// channel over a fake transport, fake WebRTC and displays, and the real
// temporary password keeper, pairing store, sinks and pointer feed. The test
// plays further viewers: their joins, answers, channels and frames.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostController/PeerChannelMessages.h"
#include "HostController/WatcherReadings.h"
#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/HostController/WatcherKeeper.h"
#include "TessalyCore/Input/InputInjector.h"
#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Security/AuthProof.h"
#include "TessalyCore/Security/MemorySecretStore.h"
#include "TessalyCore/Security/TempPassword.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TessalyCore/WebRTC/SDPTools.h"
#include "TestSupport/FakeCapturePlatform.h"
#include "TestSupport/FakePeerConnection.h"
#include "TestSupport/FakeSignalTransport.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/RecordingEventPoster.h"

namespace tessaly::test {

class KeeperPointer final : public PointerSource {
 public:
  std::optional<Point> location() override { return point; }
  std::optional<CursorImage> cursor() override { return image; }
  std::optional<Point> point;
  std::optional<CursorImage> image;
};

// What the keeper asks of the host, recorded in order in `calls`.
class FakeWatcherRoad final : public WatcherKeeper::Road {
 public:
  ViewerSession& current() override { return *session; }
  uint32_t displayID() const override { return shown; }
  bool pointerInVideo() const override { return inVideo; }
  void updatePointerInVideo() override { calls.push_back("updatePointerInVideo"); }
  void broadcastRoster() override { calls.push_back("broadcastRoster"); }
  void stopCaptureIfNobodyWatches() override { calls.push_back("stopCaptureIfNobodyWatches"); }
  const std::shared_ptr<InputInjector>& injectorHandle() override { return injector; }
  void releaseInput() override {
    calls.push_back("releaseInput");
    injector->releaseAll();
  }
  void viewersChanged() override { calls.push_back("viewersChanged"); }

  size_t count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }

  std::shared_ptr<ViewerSession> session;
  std::shared_ptr<InputInjector> injector;
  uint32_t shown = 1;
  bool inVideo = true;
  std::vector<std::string> calls;
};

class WatcherKeeperFixture : public ::testing::Test {
 protected:
  static constexpr const char* deviceId = "123456789";
  static constexpr const char* viewerNonce = "dmlld2VyLW5vbmNlLTAwMQ";

  static std::string fingerprintLine(char fill) {
    std::string line = "a=fingerprint:sha-256 ";
    for (int i = 0; i < 32; ++i) {
      if (i) line += ":";
      line += std::string(2, fill);
    }
    return line + "\r\n";
  }
  static std::string offerSdp() { return "v=0\r\n" + fingerprintLine('A') + "m=video 9\r\n"; }
  static std::string answerSdp() { return "v=0\r\n" + fingerprintLine('B') + "m=video 9\r\n"; }

  WatcherKeeperFixture() {
    webrtc.script.offerSdp = offerSdp();
    capture.displays->setDisplays({{1, std::string("Left"), {0, 0, 1000, 800}, DisplayMode{2000, 1600}, true},
                                   {2, std::string("Right"), {1000, 0, 1000, 800}, DisplayMode{2000, 1600}, false}});
    displays = {DisplayInfo{1, "Left", 2000, 1600, true}, DisplayInfo{0, "All screens", 4000, 1600, false}};
    channels.append(std::make_shared<Channel>(Channel::Kind::firebase, firebase));
    TempPasswordKeeper::Hooks hooks;
    hooks.publish = [this](const SignalMessage& m) { announcements.push_back(m); };
    temp = TempPasswordKeeper::make(dispatcher.main(), dispatcher.wallClock(), std::move(hooks));
    road->injector = std::make_shared<InputInjector>(
        dispatcher, poster, [] { return Rect{0, 0, 1000, 800}; }, [] { return std::vector<Rect>{}; });
    road->session = ViewerSession::make(dispatcher.main());
    keeper = WatcherKeeper::make(
        {
            .dispatcher = dispatcher,
            .peerConnections = &webrtc,
            .inputTrusted = [this] { return trusted; },
            .screens = capture.platform->displays,
            .channels = channels,
            .watchers = watchers,
            .watchCode = watchCode,
            .temp = *temp,
            .pairing = pairing,
            .deviceId = deviceId,
            .ownerKey = ownerKey,
            .sinks = sinks,
            .heldFrame = heldFrame,
            .pointerTracker = tracker,
            .pointerFeed = feed,
            .displays = displays,
        },
        road);
  }

  ~WatcherKeeperFixture() override { tracker.stop(); }

  // The primary viewer is signed in and holds control; its control channel
  // is open.
  void primaryIn() {
    auto& v = *road->session;
    v.peer = PeerSession::create(dispatcher, webrtc, {}, dispatcher.main(), {});
    primary = webrtc.record;
    primary->channel("control")->setState(DataChannelState::open);
    v.gate.setValue(true);
    v.controllerToken.setValue(ControlHolder::primary());
    dispatcher.runUntilIdle();
  }

  // The primary viewer's session ends: a blank one takes its place.
  void primaryLeaves() {
    auto& v = *road->session;
    v.markEnded();
    v.gate.setValue(false);
    v.controllerToken.setValue(ControlHolder::none());
    v.peer = nullptr;
    road->session = ViewerSession::next(v);
  }

  // A further viewer joins; its peer's record when one was made.
  std::shared_ptr<FakePeerRecord> joinWatcher(const std::string& session,
                                              std::optional<std::string> provider = std::string("anonymous"),
                                              std::optional<std::string> email = std::nullopt) {
    const int before = webrtc.made;
    SignalMessage joined("viewer-joined");
    joined.session = session;
    joined.provider = std::move(provider);
    joined.email = std::move(email);
    keeper->startWatcher(joined, channels.first(Channel::Kind::firebase));
    dispatcher.runUntilIdle();
    if (webrtc.made == before) return nullptr;
    records[session] = webrtc.record;
    return webrtc.record;
  }

  std::shared_ptr<Watcher> watcher(const std::string& session) {
    auto it = watchers.find(session);
    return it == watchers.end() ? nullptr : it->second;
  }

  // The last offer sent to `session`.
  std::optional<SignalMessage> offerTo(const std::string& session) {
    std::optional<SignalMessage> found;
    for (const auto& m : firebase->sent)
      if (m.t == "offer" && m.session == session) found = m;
    return found;
  }

  AuthProof::Context context(const SignalMessage& offer, AuthProof::Mode mode, const std::string& credential = "-") {
    return *AuthProof::Context::make(mode, credential, deviceId, *offer.nonce, viewerNonce,
                                     SDPTools::fingerprint(*offer.sdp), SDPTools::fingerprint(answerSdp()));
  }
  // The answer of a viewer signing in with `mode`, proving `key` (no proof
  // for the owner).
  SignalMessage answer(const SignalMessage& offer, const std::string& mode, const std::optional<Bytes>& key,
                       const std::optional<std::string>& device = std::nullopt) {
    SignalMessage a("answer");
    a.session = offer.session;
    a.sdp = answerSdp();
    a.nonce = viewerNonce;
    a.mode = mode;
    a.device = device;
    if (key) a.proof = AuthProof::compute(*key, AuthProof::Role::viewer, context(offer, *AuthProof::mode(mode), device.value_or("-")));
    return a;
  }
  SignalMessage ownerAnswer(const std::string& session) { return answer(*offerTo(session), "owner", std::nullopt); }
  SignalMessage codeAnswer(const std::string& session, const std::string& code) {
    const auto offer = *offerTo(session);
    return answer(offer, "temp", TempPassword::key(code, deviceId, *offer.nonce));
  }
  // The watcher's "answer" reaches the keeper.
  void play(const SignalMessage& answer) {
    keeper->handleWatcherAnswer(watcher(*answer.session), answer);
    dispatcher.runUntilIdle();
  }

  void openWatcherControl(const std::string& session) {
    auto& r = records.at(session);
    for (const char* label : {"control", "pointer"}) r->channel(label)->setState(DataChannelState::open);
    dispatcher.runUntilIdle();
  }

  // Joins, answers as the owner and opens its channels.
  void watcherIn(const std::string& session, std::optional<std::string> email = std::nullopt) {
    ASSERT_TRUE(joinWatcher(session, std::string("google.com"), std::move(email)));
    play(ownerAnswer(session));
    openWatcherControl(session);
    ASSERT_TRUE(watcher(session) && watcher(session)->gate.load()) << session;
  }

  // The watcher left the Firebase channel.
  void leave(const std::string& session) {
    if (auto w = watcher(session)) keeper->endWatcher(w, "viewer left", false, std::nullopt);
  }

  // A frame from a viewer on one of its data channels.
  void frame(const std::shared_ptr<FakePeerRecord>& record, const std::string& text,
             const std::string& label = "control") {
    record->channel(label)->receive(text, false);
    dispatcher.runUntilIdle();
  }


  // What went to `session` through the Firebase channel (WatcherReadings.h).
  std::vector<std::string> saidTo(const std::string& session) const { return test::saidTo(firebase->sent, session); }
  std::string lastWatcherEnd() const { return test::lastWatcherEnd(log); }

  VirtualDispatcher dispatcher;
  LogCapture log;
  FakeCapturePlatform capture;
  FakePeerConnectionFactory webrtc;
  std::shared_ptr<RecordingEventPoster> poster = std::make_shared<RecordingEventPoster>();
  std::shared_ptr<KeeperPointer> pointer = std::make_shared<KeeperPointer>();
  std::shared_ptr<FakeSignalTransport> firebase = std::make_shared<FakeSignalTransport>();
  ChannelSet channels;
  std::map<std::string, std::shared_ptr<Watcher>> watchers;
  std::optional<WatchCode> watchCode;
  std::vector<SignalMessage> announcements;
  std::shared_ptr<TempPasswordKeeper> temp;
  std::shared_ptr<PairingStore> pairing = std::make_shared<PairingStore>(std::make_shared<MemorySecretStore>(), 1000);
  Bytes ownerKey = Bytes(32, 7);
  FrameSinks sinks;
  HeldFrame heldFrame;
  PointerTracker tracker{dispatcher.main(), pointer};
  PointerFeed feed;
  std::vector<DisplayInfo> displays;
  bool trusted = true;
  std::shared_ptr<FakeWatcherRoad> road = std::make_shared<FakeWatcherRoad>();
  std::shared_ptr<WatcherKeeper> keeper;

  std::shared_ptr<FakePeerRecord> primary;
  std::map<std::string, std::shared_ptr<FakePeerRecord>> records;
};

}  // namespace tessaly::test
