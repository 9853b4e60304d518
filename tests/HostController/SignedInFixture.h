#pragma once
// A support host over fakes with one viewer joined through its Firebase
// channel: its peer session (with extra screen tracks when asked) has its
// data channels open, and signIn() plays the steps of sign-in that come
// before the capture-start task. The test then drives the host's steps of a
// signed-in session and reads what the viewer was sent.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostController/Acceptances.h"
#include "HostController/FakeLoginSession.h"
#include "HostController/HostFixture.h"
#include "TessalyCore/Protocol/Json.h"
#include "TestSupport/FakeProcessRunner.h"
#include "TestSupport/HostInside.h"

namespace tessaly::test {

class SignedInFixture : public HostFixture {
 protected:
  static constexpr uint32_t red = 0xff0000, green = 0x00ff00, blue = 0x0000ff;

  HostPlatform signedInPlatform() {
    auto p = platform();
    p.loginSession = login;
    p.processes = runner;
    p.pasteboard = pasteboard;
    return p;
  }

  // A started support host whose channel is up, and a viewer "s1" joined
  // with `extras` extra screen tracks.
  void makeHost(int extras = 0) {
    host = HostController::makeSupport(signedInPlatform(), "555000111", firebaseConfig(), pairing, "123456");
    observe(*host);
    extraTracks = extras;
    inside(*host).startSessionsWith([this](const std::optional<std::string>& session) {
      inside(*host).viewer().primarySession = session;
      PeerSession::Options options;
      options.extraScreens = extraTracks;
      inside(*host).viewer().peer = PeerSession::create(dispatcher, webrtc, options, dispatcher.main(), {});
      peersMade.push_back(webrtc.record);
      inside(*host).setStatus(HostStatus::authenticating());
    });
    host->start();
    channel()->comeUp();
    join("s1");
  }

  std::shared_ptr<FakeSignalTransport> channel() { return firebases.front(); }

  void join(const std::string& session) {
    channel()->join(session);
    auto listing = capture.platform->availableDisplays();
    if (listing) inside(*host).displays() = *listing;
    for (const char* label : {"control", "pointer", "audio"})
      if (auto c = peersMade.back()->channel(label)) c->setState(DataChannelState::open);
  }

  // The sign-in steps up to the capture-start task: the accepted answer,
  // the guest flag, the gate, control to "admin", the peer among the sinks.
  void signIn(bool guest = true, std::optional<std::string> email = std::nullopt) {
    auto& v = inside(*host).viewer();
    v.accepted = guest ? guestAcceptance() : ownerAcceptance();
    v.viewerEmail = email;
    v.restricted.setValue(guest);
    v.gate.setValue(true);
    v.controllerToken.setValue(ControlHolder::primary());
    v.adminSince = dispatcher.now();
    inside(*host).sinks().add(v.peer);
    v.peer->setVideoEnabled(true);
  }

  // New capture fakes with the left display, and the right one when `two`;
  // for tests that make several hosts in turn.
  void freshCapture(bool two = true) {
    capture = FakeCapturePlatform();
    std::vector<FakeDisplay> displays{{1, std::string("Left"), {0, 0, 1000, 800}, DisplayMode{2000, 1600}, true}};
    if (two) displays.push_back({2, std::string("Right"), {1000, 0, 1000, 800}, DisplayMode{2000, 1600}, false});
    capture.displays->setDisplays(displays);
    firebases.clear();
    peersMade.clear();
    statuses.clear();
  }

  std::shared_ptr<ViewerSession> viewerSession() const { return inside(*host).viewerHandle(); }

  // Starts capture as the session's start does before the offer, and
  // answers the prewarm to hand to the capture-start task.
  std::shared_ptr<CaptureStartTask> prewarm() {
    auto task = std::make_shared<CaptureStartTask>();
    inside(*host).capturer().start(inside(*host).displayID(), [task](const CaptureStatus& status) { task->finish(status); });
    inside(*host).capturePrewarm() = CapturePrewarm{viewerSession(), task};
    return task;
  }

  // The JSON messages sent on the viewer's "control" channel, optionally
  // only those of type `t`.
  std::vector<json::Value> sentToViewer(const std::string& t = "", size_t peer = 0) const {
    std::vector<json::Value> out;
    auto control = peersMade.at(peer)->channel("control");
    for (const auto& s : control->sent()) {
      auto v = json::parse(s.bytes);
      if (v && (t.empty() || (*v)["t"] == t)) out.push_back(*v);
    }
    return out;
  }
  std::vector<std::string> typesSentToViewer(size_t peer = 0) const {
    std::vector<std::string> out;
    for (const auto& m : sentToViewer("", peer)) out.push_back(m["t"].get<std::string>());
    return out;
  }

  std::shared_ptr<FakeLoginSession> login = std::make_shared<FakeLoginSession>();
  std::shared_ptr<FakeProcessRunner> runner = std::make_shared<FakeProcessRunner>();
  // The computer's clipboard; null (the default): none.
  std::shared_ptr<Pasteboard> pasteboard;
  std::shared_ptr<HostController> host;
  int extraTracks = 0;
};

}  // namespace tessaly::test
