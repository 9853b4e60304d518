#pragma once
// The primary viewer as a step of a signed-in session sees it, without a
// controller: the current session object, signed in, with a peer session on
// fake WebRTC whose data channels are open, in virtual time. The test reads
// what the viewer was sent on "control", ends the session as the controller
// does (a blank one takes its place) and lets the next viewer in.

#include <memory>
#include <string>
#include <vector>

#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TessalyCore/WebRTC/PeerSession.h"
#include "TestSupport/FakePeerConnection.h"

namespace tessaly::test {

class StepViewer {
 public:
  explicit StepViewer(VirtualDispatcher& dispatcher) : dispatcher_(dispatcher) {
    session_ = ViewerSession::make(dispatcher_.main());
    join();
    signIn();
  }

  // The current session: the one let in, or the blank one after end().
  ViewerSession& current() { return *session_; }
  std::shared_ptr<ViewerSession> handle() const { return session_; }

  // A peer for the current session, its channels open (not yet signed in).
  void join() {
    session_->peer = PeerSession::create(dispatcher_, webrtc_, {}, dispatcher_.main(), {});
    peers_.push_back(webrtc_.record);
    for (const char* label : {"control", "pointer", "audio"})
      if (auto c = webrtc_.record->channel(label)) c->setState(DataChannelState::open);
  }
  void signIn() {
    session_->gate.setValue(true);
    session_->controllerToken.setValue(ControlHolder::primary());
  }

  // Ends the current session as the controller does: marked ended, its
  // peer closed, a blank session in its place.
  void end() {
    auto ended = session_;
    ended->markEnded();
    ended->gate.setValue(false);
    ended->lockTimer.cancel();
    if (ended->peer) ended->peer->close();
    ended->peer = nullptr;
    session_ = ViewerSession::next(*ended);
  }
  // end(), then the next viewer joins and signs in.
  void next() {
    end();
    join();
    signIn();
  }

  // The JSON messages viewer `peer` (0: the first) was sent on "control",
  // optionally only those of type `t`.
  std::vector<json::Value> sent(const std::string& t = "", size_t peer = 0) const {
    std::vector<json::Value> out;
    for (const auto& s : peers_.at(peer)->channel("control")->sent()) {
      auto v = json::parse(s.bytes);
      if (v && (t.empty() || (*v)["t"] == t)) out.push_back(*v);
    }
    return out;
  }
  std::vector<std::string> types(size_t peer = 0) const {
    std::vector<std::string> out;
    for (const auto& m : sent("", peer)) out.push_back(m["t"].get<std::string>());
    return out;
  }
  size_t peerCount() const { return peers_.size(); }

 private:
  VirtualDispatcher& dispatcher_;
  FakePeerConnectionFactory webrtc_;
  std::vector<std::shared_ptr<FakePeerRecord>> peers_;
  std::shared_ptr<ViewerSession> session_;
};

}  // namespace tessaly::test
