#pragma once
// The primary viewer's "answer": whether it fits the session (a peer and an
// offer, no acceptance yet, no check running, an SDP), its verification off
// the main queue, and what follows: a refused viewer gets its refusal line,
// the failure counted (a wrong temporary password, a wrong pairing proof),
// a notice and the drop; an accepted one has its answer applied to the peer
// session, and a guest with a password that is not fixed uses it up.
//
// Owner sign-in counts only on a host that is not in support mode, for a
// viewer that came through the Firebase channel with the provider the
// database tied to its sign-in ("google.com"); no other channel or message
// can claim it.
//
// Threads: main queue. The check (PBKDF2 for the temporary password and
// pairing codes) runs on the dispatcher's global queue over copies of its
// inputs and the shared pairing store, and its outcome comes back to the
// main queue with the viewer's session: an outcome for a session that has
// ended meanwhile is dropped.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/HostController/TempPasswordKeeper.h"
#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Security/Handshake.h"
#include "TessalyCore/Security/LoginThrottle.h"
#include "TessalyCore/Security/PairingStore.h"
#include "TessalyCore/Security/PairingWindow.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class ViewerSession;

class PeerSession;

class AnswerCheck : public std::enable_shared_from_this<AnswerCheck> {
 public:
  // What the check asks of the host (main queue).
  class Road {
   public:
    virtual ~Road() = default;
    // The primary viewer's current session.
    virtual ViewerSession& current() = 0;
    // To the primary viewer, with its session id.
    virtual void send(SignalMessage message) = 0;
    virtual void endSession(const std::string& reason) = 0;
    // The pairing window, whose failures a wrong pairing proof counts.
    virtual std::optional<PairingWindow>& pairingWindowToCheck() = 0;
    virtual void closePairing() = 0;
    // Whether an accepted viewer must still send the access password.
    virtual bool needsLogin(const Handshake::Accepted& accepted) const = 0;
  };

  // `temp` and `throttle` outlive the check; `support`: the host is in
  // support mode (no owner sign-in).
  AnswerCheck(Dispatcher& dispatcher, std::shared_ptr<PairingStore> pairing, TempPasswordKeeper& temp,
              const LoginThrottle& throttle, std::string deviceId, Bytes ownerKey, bool support,
              std::weak_ptr<Road> road);

  void handle(const SignalMessage& answer);

 private:
  void checked(const std::weak_ptr<ViewerSession>& viewerSession, const Handshake::Result& result, const SignalMessage& answer,
               const std::shared_ptr<PeerSession>& peer);
  void refused(Road& road, Handshake::Rejection rejection, const SignalMessage& answer);
  void accepted(Road& road, const std::weak_ptr<ViewerSession>& viewerSession, const Handshake::Accepted& accepted,
                const SignalMessage& answer, const std::shared_ptr<PeerSession>& peer);

  Dispatcher& dispatcher_;
  const std::shared_ptr<PairingStore> pairing_;
  TempPasswordKeeper& temp_;
  const LoginThrottle& throttle_;
  const std::string deviceId_;
  const Bytes ownerKey_;
  const bool support_;
  const std::weak_ptr<Road> road_;
};

}  // namespace tessaly
