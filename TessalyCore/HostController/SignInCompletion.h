#pragma once
// The last step of the primary viewer's sign-in: letting it in. Opens the
// session's gate (once per session), marks a guest as restricted, gives the
// viewer control, enables the screen track, connects the viewer to the
// captured pictures (the one held from the capture started before sign-in
// goes out at once) and to system sound (off until the viewer asks for it),
// hands it to the session features and the lock watch, and then hands the
// capture start, with the prewarm start of this session when there is one,
// to the step that sends "hello" (Road::startCapture).
//
// Main queue. The picture and sound callbacks it gives the capturer run on
// the capture queues and touch only the frame sinks, the viewer session's
// lock-guarded flags and the peer's "audio" channel, each held weakly.

#include <cstdint>
#include <memory>
#include <optional>

#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyCore/HostController/CaptureStartTask.h"
#include "TessalyCore/Security/PairingStore.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/WebRTC/FrameSinks.h"
#include "TessalyCore/WebRTC/HeldFrame.h"

namespace tessaly {

class PeerSession;
class ViewerSession;

class SignInCompletion {
 public:
  // The steps of letting the viewer in that belong to others (main queue).
  class Road {
   public:
    virtual ~Road() = default;
    // Whether the pointer is painted into the pictures, now that the
    // viewer's choice restarts.
    virtual void updatePointerInVideo() = 0;
    // The session features (clipboard exchange only for a viewer that is no
    // guest) and the screen-lock watch.
    virtual void beginFeatures(const std::shared_ptr<PeerSession>& peer, bool clipboard) = 0;
    virtual void startLockWatch() = 0;
    // The prewarm capture start held for a session, if any; it is let go.
    virtual std::optional<CapturePrewarm> takeCapturePrewarm() = 0;
    // Starts capture (taking over `prewarm` when given) and greets the
    // viewer with "hello".
    virtual void startCapture(const std::weak_ptr<ViewerSession>& viewerSession,
                              const std::shared_ptr<CaptureStartTask>& prewarm) = 0;
  };

  // Everything but `road` is shared with the capture queues or the owner.
  struct Parts {
    Dispatcher& dispatcher;
    std::shared_ptr<PairingStore> pairing;
    std::shared_ptr<ScreenCapturer> capturer;
    std::shared_ptr<FrameSinks> sinks;
    std::shared_ptr<HeldFrame> heldFrame;
  };

  SignInCompletion(Parts parts, Road& road) : parts_(std::move(parts)), road_(road) {}

  // Lets the viewer of `viewerSession` in; nothing for another
  // session, without a peer, or when it is in already.
  void becameAuthenticated(const std::weak_ptr<ViewerSession>& viewerSession);

 private:
  Parts parts_;
  Road& road_;
};

}  // namespace tessaly
