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
#include <functional>
#include <memory>
#include <string>

#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class ViewerSession;

class ConsentGate : public std::enable_shared_from_this<ConsentGate> {
 public:
  static constexpr Duration timeout = std::chrono::seconds(90);

  // What the gate asks of the rest of the host (main queue).
  class Road {
   public:
    virtual ~Road() = default;
    // The owner's question handler; none: nobody is asked. The reply
    // callback takes the answer.
    virtual std::function<void(std::function<void(bool)> reply)> consentQuestion() = 0;
    // To the primary viewer through its channel, with its session id.
    virtual void send(SignalMessage message) = 0;
    virtual void endSession(const std::string& reason) = 0;
    // Lets the viewer of `viewerSession` in.
    virtual void letIn(const std::weak_ptr<ViewerSession>& viewerSession) = 0;
  };

  static std::shared_ptr<ConsentGate> make(Executor& main, std::weak_ptr<Road> road);
  ConsentGate(Executor& main, std::weak_ptr<Road> road) : main_(main), road_(std::move(road)) {}
  ~ConsentGate() { timer_.cancel(); }

  // Asks about the viewer of `viewerSession` through the question handler.
  void askConsent(const std::weak_ptr<ViewerSession>& viewerSession);

 private:
  void answered(const std::weak_ptr<ViewerSession>& viewerSession, bool allow);
  void timedOut(const std::weak_ptr<ViewerSession>& viewerSession);
  // The question of `viewerSession` is the open one; closes it.
  bool close(const std::weak_ptr<ViewerSession>& viewerSession);
  void decline(const char* reason);

  Executor& main_;  // the dispatcher outlives every host
  std::weak_ptr<Road> road_;
  TaskHandle timer_;
};

}  // namespace tessaly
