#pragma once
// The primary viewer's way into the host once its peer connection is up:
// the handlers of its "control", "pointer" and "file" data channels.
//
// The router decides three things. Before sign-in only "login" (with a
// password) and "pair" pass. A guest may not use "power", "unlock",
// "blackscreen" or "ctl-invite" (a watch code would let further viewers in
// for an hour on the strength of one temporary password), nor any session
// feature but "chat"; nor the "file" channel. Input reaches the desktop only
// while it allows synthetic input (asked for every event) and the primary
// viewer holds control ("admin"), on "control" and on "pointer" alike.
//
// Threads (see ThreadMap.h): the handlers run on the thread that received
// the frame, possibly concurrently with the main queue. There they read
// only the viewer's InputGate (signed in, restricted, controllerToken,
// soundOn), write only soundOn ("audio"), decode, and hand input straight
// to the injector's own queue. Every other command goes to the main queue
// in arrival order, tagged with the viewer's session, and does nothing
// there once that session ended. command() runs on the main queue.
// Nothing the router drops is answered: undecodable frames, commands before
// sign-in or forbidden to a guest, input without permission or control.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "TessalyCore/Protocol/ControlMessage.h"

namespace tessaly {

class ViewerSession;

class HostController;
struct SessionHooks;

class ControlRouter : public std::enable_shared_from_this<ControlRouter> {
 public:
  using FrameHandler = std::function<void(const std::string& bytes)>;

  static std::shared_ptr<ControlRouter> make(std::weak_ptr<HostController> host);
  explicit ControlRouter(std::weak_ptr<HostController> host) : host_(std::move(host)) {}

  // Fills the makeControlHandler, makeFileHandler and makePointerHandler
  // slots.
  void install(SessionHooks& hooks);

  // Main queue: the handlers for a new peer of `viewerSession`.
  FrameHandler controlHandler(const std::weak_ptr<ViewerSession>& viewerSession);
  FrameHandler fileHandler(const std::weak_ptr<ViewerSession>& viewerSession);
  FrameHandler pointerHandler();

 private:
  struct Road;
  std::shared_ptr<Road> road(const std::weak_ptr<ViewerSession>& viewerSession);
  // Main queue, the session still current: one signed-in command.
  void command(const ControlMessage& message, const std::weak_ptr<ViewerSession>& viewerSession);

  std::weak_ptr<HostController> host_;
};

}  // namespace tessaly
