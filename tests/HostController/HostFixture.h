#pragma once
// A host controller over fakes, in virtual time: fake signalling channels,
// capture backends, pointer, WebRTC and event poster. The test plays the
// channels and, until a viewer session has its own collaborator here, the
// start of a viewer's session (a peer on the fake WebRTC, status
// authenticating).

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostController/FakePointerSource.h"
#include "TessalyCore/HostController/HostController.h"
#include "TessalyCore/Security/MemorySecretStore.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/FakeCapturePlatform.h"
#include "TestSupport/FakePeerConnection.h"
#include "TestSupport/FakeSignalTransport.h"
#include "TestSupport/HostInside.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/RecordingEventPoster.h"

namespace tessaly::test {

class HostFixture : public ::testing::Test {
 protected:
  using Kind = HostStatus::Kind;
  using State = SignalClient::State;

  HostFixture() {
    capture.displays->setDisplays({{1, std::string("Left"), {0, 0, 1000, 800}, DisplayMode{2000, 1600}, true},
                                   {2, std::string("Right"), {1000, 0, 1000, 800}, DisplayMode{2000, 1600}, false}});
  }

  HostPlatform platform() {
    HostPlatform p;
    p.dispatcher = &dispatcher;
    p.capture = capture.platform;
    p.pointer = pointer;
    p.peerConnections = &webrtc;
    p.eventPoster = poster;
    p.screenCaptureAllowed = [] { return true; };
    p.inputTrusted = [] { return true; };
    p.hostName = "test-host";
    p.version = "1.2.3";
    p.transports.relay = [this](const TransportFactory::RelaySettings& s) {
      relaySettings.push_back(s);
      relays.push_back(std::make_shared<FakeSignalTransport>());
      return relays.back();
    };
    p.transports.firebase = [this](const TransportFactory::FirebaseSettings& s) {
      firebaseSettings.push_back(s);
      firebases.push_back(std::make_shared<FakeSignalTransport>());
      return firebases.back();
    };
    return p;
  }

  static FirebaseConfig firebaseConfig() {
    return FirebaseConfig("test-key", *Url::parse("http://127.0.0.1:9"), std::nullopt, "", "",
                          *Url::parse("http://127.0.0.1:9"), std::nullopt, std::nullopt,
                          FirebaseConfig::defaultIceServers());
  }

  std::shared_ptr<PairingStore> pairing = std::make_shared<PairingStore>(std::make_shared<MemorySecretStore>(), 1000);

  std::shared_ptr<HostController> support(std::optional<std::string> password = std::string("123456")) {
    auto h = HostController::makeSupport(platform(), "555000111", firebaseConfig(), pairing, std::move(password));
    observe(*h);
    return h;
  }

  std::shared_ptr<HostController> mac(bool withRemote, bool withFirebase) {
    std::optional<RemoteRelay> remote;
    if (withRemote) remote = RemoteRelay{"wss://relay.example/ws", Bytes{1, 2, 3}};
    std::optional<FirebaseConfig> firebase;
    if (withFirebase) firebase = firebaseConfig();
    auto h = HostController::make(platform(), "123456789", "wss://home.example/ws", remote, firebase, pairing, nullptr);
    observe(*h);
    return h;
  }

  void observe(HostController& h) {
    h.setOnStatus([this](const HostStatus& s) { statuses.push_back(s); });
    h.setOnRemoteChanged([this] { ++remoteChanges; });
    h.setOnTempPasswordChanged([this] { ++tempChanges; });
    h.setOnViewersChanged([this] { ++viewersChanges; });
  }

  // A viewer session that has ended: work that carries it does nothing.
  std::shared_ptr<ViewerSession> endedSession() {
    auto s = ViewerSession::make(dispatcher.main());
    s->markEnded();
    return s;
  }

  // Plays the start of a viewer's session as the session's own collaborator
  // does, in the session object made for it: the session id, a peer,
  // authenticating.
  void playSessionStarts(HostController& h) {
    inside(h).startSessionsWith([this, &h](const std::optional<std::string>& session) {
      inside(h).viewer().primarySession = session;
      inside(h).viewer().peer = PeerSession::create(dispatcher, webrtc, {}, dispatcher.main(), {});
      peersMade.push_back(webrtc.record);
      inside(h).setStatus(HostStatus::authenticating());
    });
  }

  // Plays the sign-in of the primary viewer: signed in, a guest, receiving
  // frames, active.
  void playSignIn(HostController& h) {
    inside(h).viewer().gate.setValue(true);
    inside(h).viewer().restricted.setValue(true);
    inside(h).viewer().controllerToken.setValue(ControlHolder::primary());
    inside(h).sinks().add(inside(h).viewer().peer);
    inside(h).setStatus(HostStatus::active());
  }

  // The `t` of the statuses reported so far.
  std::vector<std::string> statusNames() const {
    std::vector<std::string> out;
    for (const auto& s : statuses) out.push_back(toString(s));
    return out;
  }

  VirtualDispatcher dispatcher;
  FakeCapturePlatform capture;
  std::shared_ptr<FakePointerSource> pointer = std::make_shared<FakePointerSource>();
  FakePeerConnectionFactory webrtc;
  std::shared_ptr<RecordingEventPoster> poster = std::make_shared<RecordingEventPoster>();
  LogCapture log;

  std::vector<TransportFactory::RelaySettings> relaySettings;
  std::vector<std::shared_ptr<FakeSignalTransport>> relays;
  std::vector<TransportFactory::FirebaseSettings> firebaseSettings;
  std::vector<std::shared_ptr<FakeSignalTransport>> firebases;
  std::vector<std::shared_ptr<FakePeerRecord>> peersMade;

  std::vector<HostStatus> statuses;
  int remoteChanges = 0;
  int tempChanges = 0;
  int viewersChanges = 0;
};

}  // namespace tessaly::test

namespace tessaly {
inline void PrintTo(const HostStatus& s, std::ostream* os) { *os << toString(s); }
}  // namespace tessaly
