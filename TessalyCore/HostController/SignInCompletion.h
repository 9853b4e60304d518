#pragma once
// The last step of the primary viewer's sign-in: letting it in. Opens the
// session's gate (once per session), marks a guest as restricted, gives the
// viewer control, enables the screen track, connects the viewer to the
// captured pictures (the one held from the capture started before sign-in
// goes out at once) and to system sound (off until the viewer asks for it),
// hands it to the session features and the lock watch, and then hands the
// capture start, with the prewarm start of this session when there is one,
// to the step that sends "hello" (SessionHooks::startCapture).
//
// Main queue. The picture and sound callbacks it gives the capturer run on
// the capture queues and touch only the frame sinks, the viewer session's
// lock-guarded flags and the peer's "audio" channel, each held weakly.

#include <cstdint>
#include <memory>

namespace tessaly {

class ViewerSession;

class HostController;
struct SessionHooks;

class SignInCompletion : public std::enable_shared_from_this<SignInCompletion> {
 public:
  static std::shared_ptr<SignInCompletion> make(std::weak_ptr<HostController> host);
  explicit SignInCompletion(std::weak_ptr<HostController> host) : host_(std::move(host)) {}

  // Fills the becameAuthenticated slot.
  void install(SessionHooks& hooks);

  // Lets the viewer of `viewerSession` in; nothing for another
  // session, without a peer, or when it is in already.
  void becameAuthenticated(const std::weak_ptr<ViewerSession>& viewerSession);

 private:
  std::weak_ptr<HostController> host_;
};

}  // namespace tessaly
