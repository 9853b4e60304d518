#pragma once
// Support mode: asks the person at the computer whether to let a viewer in
// that needs neither a login nor pairing.
//
// The viewer hears "waiting-approval"; from then on only the consent
// question bounds the wait (the sign-in deadline is cancelled) and it lasts
// 90 s. The first answer that comes while the question is still open
// decides: allow lets the viewer in, refuse and the timeout send "declined"
// and drop it. Without a question handler installed the viewer is let in at
// once.
//
// Main queue, except the reply: the owner may call it on any thread and any
// number of times; it only posts to the main queue. A reply or a timeout of
// an ended session (the session gone or ended) does nothing, even while a new
// viewer waits for its own answer.

#include <cstdint>
#include <memory>

#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class ViewerSession;

class HostController;
struct SessionHooks;

class ConsentGate : public std::enable_shared_from_this<ConsentGate> {
 public:
  static constexpr Duration timeout = std::chrono::seconds(90);

  static std::shared_ptr<ConsentGate> make(std::weak_ptr<HostController> host);
  explicit ConsentGate(std::weak_ptr<HostController> host) : host_(std::move(host)) {}
  ~ConsentGate() { timer_.cancel(); }

  // Fills the askConsent slot.
  void install(SessionHooks& hooks);

  // Asks about the viewer of `viewerSession` through onConsent.
  void askConsent(const std::weak_ptr<ViewerSession>& viewerSession);

 private:
  void answered(const std::weak_ptr<ViewerSession>& viewerSession, bool allow);
  void timedOut(const std::weak_ptr<ViewerSession>& viewerSession);
  // The question of `viewerSession` is the open one; closes it.
  bool close(const std::weak_ptr<ViewerSession>& viewerSession);
  void decline(const char* reason);

  std::weak_ptr<HostController> host_;
  TaskHandle timer_;
};

}  // namespace tessaly
