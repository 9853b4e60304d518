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
// carries the session generation and does nothing once that generation has
// ended.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Security/Handshake.h"
#include "TessalyCore/WebRTC/PeerSession.h"

namespace tessaly {

class HostController;
struct SessionHooks;

class PeerWiring : public std::enable_shared_from_this<PeerWiring> {
 public:
  static std::shared_ptr<PeerWiring> make(std::weak_ptr<HostController> host);
  explicit PeerWiring(std::weak_ptr<HostController> host) : host_(std::move(host)) {}

  // Fills the stopLinkWatch slot.
  void install(SessionHooks& hooks);

  // The handlers of the primary viewer's peer session of session
  // `generation`, to give it at creation.
  PeerSession::Handlers handlers(uint64_t generation);

  // The gathering line of the session, at most once: at the end of
  // gathering or when the 8-second timer fires, whichever comes first.
  void logLinkGathering();
  // (Re)starts the 60-second statistics line of session `generation`.
  void startLinkStats(uint64_t generation);
  // Stops the statistics line and the gathering timer.
  void stopLinkWatch();

  // Whether the viewer must pair: an acceptance of no paired device, not
  // the owner and not a guest (the answer's mode was "pair").
  static bool mustPair(const Handshake::Accepted& accepted);

 private:
  void localCandidate(const std::string& line, const std::optional<std::string>& serverUrl);
  void iceCandidate(const SignalMessage& message);
  void iceState(uint64_t generation, const std::string& state);
  void connectionEnded(uint64_t generation, bool failed);
  void controlOpen(uint64_t generation);
  // The controller while `generation` is its session's; else null.
  std::shared_ptr<HostController> current(uint64_t generation) const;

  std::weak_ptr<HostController> host_;
};

}  // namespace tessaly
