#pragma once
// The long-lived objects the picture's steps (capture start, "hello" and the
// roster, the viewer's choices, the pointer decision, the quality watch)
// are built with, over fakes and in virtual time: the picture route on fake
// capture, the pointer tracker, peer sessions on the fake WebRTC and the
// primary viewer's session. Each step's test brings its own fake road.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostController/Acceptances.h"
#include "HostController/FakePointerSource.h"
#include "TessalyCore/Capture/PointerTracker.h"
#include "TessalyCore/HostController/PictureRoute.h"
#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/HostController/Watcher.h"
#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TessalyCore/WebRTC/PeerSession.h"
#include "TestSupport/FakeCapturePlatform.h"
#include "TestSupport/FakePeerConnection.h"
#include "TestSupport/LogCapture.h"

namespace tessaly::test {

class PictureStepFixture : public ::testing::Test {
 protected:
  PictureStepFixture() { displays(2); }

  // Displays 1 to `count` side by side, 1 the main one.
  void displays(int count) {
    std::vector<FakeDisplay> list;
    for (int i = 1; i <= count; ++i)
      list.push_back({static_cast<uint32_t>(i), "Display " + std::to_string(i), {1000.0 * (i - 1), 0, 1000, 800},
                      DisplayMode{2000, 1600}, i == 1});
    capture.displays->setDisplays(list);
  }

  // The displays as listed now.
  std::vector<DisplayInfo> listing() const {
    auto listed = capture.platform->availableDisplays();
    return listed ? *listed : std::vector<DisplayInfo>{};
  }

  // A peer session with `extras` extra screen tracks (their media ids "m2"
  // ...) whose "control" channel is open; its record is peersMade's newest.
  std::shared_ptr<PeerSession> makePeer(int extras = 0) {
    PeerSession::Options options;
    options.extraScreens = extras;
    auto peer = PeerSession::create(dispatcher, webrtc, options, dispatcher.main(), {});
    peersMade.push_back(webrtc.record);
    for (const char* label : {"control", "pointer"})
      if (auto c = webrtc.record->channel(label)) c->setState(DataChannelState::open);
    for (int k = 2; k <= extras + 1; ++k)
      webrtc.record->sender("screen" + std::to_string(k))->setMid("m" + std::to_string(k));
    return peer;
  }

  // The primary viewer signed in on `session` with a peer of its own.
  void signIn(ViewerSession& v, int extras = 0, bool guest = true) {
    v.peer = makePeer(extras);
    v.accepted = guest ? guestAcceptance() : ownerAcceptance();
    v.restricted.setValue(guest);
    v.gate.setValue(true);
    v.controllerToken.setValue(ControlHolder::primary());
    v.adminSince = dispatcher.now();
    picture.sinks().add(v.peer);
    v.peer->setVideoEnabled(true);
  }

  // A signed-in watcher with its own peer (peersMade's newest).
  std::shared_ptr<Watcher> watcher(const std::string& session, uint64_t gen, const std::string& name) {
    auto w = std::make_shared<Watcher>(session, gen, std::nullopt, std::nullopt, name, SessionSource(), dispatcher.now());
    w->gate = true;
    w->peer = makePeer();
    return w;
  }

  // The JSON messages sent on peer `peer`'s "control" channel, optionally
  // only those of type `t`.
  std::vector<json::Value> sentTo(size_t peer, const std::string& t = "") const {
    std::vector<json::Value> out;
    for (const auto& s : peersMade.at(peer)->channel("control")->sent()) {
      auto v = json::parse(s.bytes);
      if (v && (t.empty() || (*v)["t"] == t)) out.push_back(*v);
    }
    return out;
  }
  std::vector<std::string> typesSentTo(size_t peer) const {
    std::vector<std::string> out;
    for (const auto& m : sentTo(peer)) out.push_back(m["t"].get<std::string>());
    return out;
  }

  VirtualDispatcher dispatcher;
  FakeCapturePlatform capture;
  FakePeerConnectionFactory webrtc;
  LogCapture log;
  std::shared_ptr<FakePointerSource> pointerSource = std::make_shared<FakePointerSource>();
  PictureRoute picture{dispatcher, capture.platform};
  PointerTracker pointer{dispatcher.main(), pointerSource};
  std::vector<std::shared_ptr<FakePeerRecord>> peersMade;
};

}  // namespace tessaly::test
