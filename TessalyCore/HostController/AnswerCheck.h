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
#include <string>

#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Security/Handshake.h"

namespace tessaly {

class ViewerSession;

class HostController;
class PeerSession;
struct SessionHooks;

class AnswerCheck : public std::enable_shared_from_this<AnswerCheck> {
 public:
  static std::shared_ptr<AnswerCheck> make(std::weak_ptr<HostController> host);
  explicit AnswerCheck(std::weak_ptr<HostController> host) : host_(std::move(host)) {}

  // Fills the handleAnswer slot.
  void install(SessionHooks& hooks);

  void handle(const SignalMessage& answer);

 private:
  void checked(const std::weak_ptr<ViewerSession>& viewerSession, const Handshake::Result& result, const SignalMessage& answer,
               const std::shared_ptr<PeerSession>& peer);
  void refused(HostController& host, Handshake::Rejection rejection, const SignalMessage& answer);
  void accepted(HostController& host, const std::weak_ptr<ViewerSession>& viewerSession, const Handshake::Accepted& accepted,
                const SignalMessage& answer, const std::shared_ptr<PeerSession>& peer);

  std::weak_ptr<HostController> host_;
};

}  // namespace tessaly
