#pragma once
// What the host does with the events of the primary viewer's peer session:
// local candidates (timed for the diagnostics, then sent to the viewer as
// "ice", never ahead of the offer they belong to), the end of gathering, ICE states (route line and statistics once
// connected), the connection state (a failed or closed connection ends the
// session; one that failed before sign-in first logs why) and the opening
// of the "control" channel, where an accepted viewer gets the host's
// "challenge" and, when it needs neither pairing nor login, is asked about
// (support mode) or let in. The "control", "file" and "pointer" frames go
// to the handlers the control-message router makes for the session.
//
// Threads (see ThreadMap.h): main queue. The peer session is made with the
// main queue as its owner queue, so its events arrive there, except the
// frames, which the router's handlers take where they arrive; each handler
// carries the viewer's session and does nothing once that session has
// ended.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Security/Handshake.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/WebRTC/PeerSession.h"

namespace tessaly {

class ViewerSession;

class PeerWiring : public std::enable_shared_from_this<PeerWiring> {
 public:
  using FrameHandler = std::function<void(const std::string& bytes)>;

  // What the peer's events ask of the host (main queue).
  class Road {
   public:
    virtual ~Road() = default;
    // The primary viewer's current session.
    virtual ViewerSession& current() = 0;
    // To the primary viewer, with its session id.
    virtual void send(SignalMessage message) = 0;
    virtual void endSession(const std::string& reason) = 0;
    // Whether an accepted viewer must still send the access password.
    virtual bool needsLogin(const Handshake::Accepted& accepted) const = 0;
    // The handlers of the channel frames of a new peer of `viewerSession`.
    virtual FrameHandler makeControlHandler(const std::weak_ptr<ViewerSession>& viewerSession) = 0;
    virtual FrameHandler makeFileHandler(const std::weak_ptr<ViewerSession>& viewerSession) = 0;
    virtual FrameHandler makePointerHandler(const std::weak_ptr<ViewerSession>& viewerSession) = 0;
    // Support mode: asks the person at the computer; the viewer waits.
    virtual void askConsent(const std::weak_ptr<ViewerSession>& viewerSession) = 0;
    // Lets the viewer in.
    virtual void becameAuthenticated(const std::weak_ptr<ViewerSession>& viewerSession) = 0;
    // The route line, once ICE connected (attempt 0 first).
    virtual void logLinkRoute(const std::weak_ptr<ViewerSession>& viewerSession, int attempt) = 0;
    // One tick of the 60-second statistics line.
    virtual void linkStatsTick(const std::weak_ptr<ViewerSession>& viewerSession) = 0;
    // The failure line of a connection that failed before sign-in; calls
    // `done` on the main queue once it is written.
    virtual void logLinkFailure(std::function<void()> done) = 0;
  };

  // `support`: the host is in support mode (an accepted viewer is asked
  // about rather than let in).
  PeerWiring(Dispatcher& dispatcher, bool support, std::weak_ptr<Road> road);

  // The handlers of the primary viewer's peer session of session
  // `viewerSession`, to give it at creation.
  PeerSession::Handlers handlers(const std::weak_ptr<ViewerSession>& viewerSession);

  // The gathering line of the session, at most once: at the end of
  // gathering or when the 8-second timer fires, whichever comes first.
  void logLinkGathering();
  // (Re)starts the 60-second statistics line of `viewerSession`.
  void startLinkStats(const std::weak_ptr<ViewerSession>& viewerSession);
  // Stops the statistics line and the gathering timer.
  void stopLinkWatch();

  // Whether the viewer must pair: an acceptance of no paired device, not
  // the owner and not a guest (the answer's mode was "pair").
  static bool mustPair(const Handshake::Accepted& accepted);

 private:
  void localCandidate(const std::string& line, const std::optional<std::string>& serverUrl);
  void iceCandidate(const SignalMessage& message);
  void iceState(const std::weak_ptr<ViewerSession>& viewerSession, const std::string& state);
  void connectionEnded(const std::weak_ptr<ViewerSession>& viewerSession, bool failed);
  void controlOpen(const std::weak_ptr<ViewerSession>& viewerSession);
  // The road while `viewerSession` is live; else null.
  std::shared_ptr<Road> road(const std::weak_ptr<ViewerSession>& viewerSession) const;

  Dispatcher& dispatcher_;
  const bool support_;
  const std::weak_ptr<Road> road_;
};

}  // namespace tessaly
