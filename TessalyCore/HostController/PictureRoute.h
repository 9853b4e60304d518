#pragma once
// The host's one picture route: the main capture and the extra screens'
// captures, the peers the main pictures go to (FrameSinks), the last main
// picture held for a peer that joins later (HeldFrame), and the prewarm
// start of the session that asked for one.
//
// The main picture and the extra screens are started, stopped and changed
// on one control queue ("tessaly.capture-control"), in the order the host
// asks, so a choice that goes to both (the pointer, the wallpaper) ends as
// last decided on each.
//
// Threads: made and used on the main queue; the sinks and the held frame
// are also reached from the capture threads through their handles, which
// may outlive the route.

#include <memory>
#include <optional>

#include "TessalyCore/Capture/CapturePlatform.h"
#include "TessalyCore/Capture/ExtraScreens.h"
#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyCore/HostController/CaptureStartTask.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/WebRTC/FrameSinks.h"
#include "TessalyCore/WebRTC/HeldFrame.h"

namespace tessaly {

class PictureRoute {
 public:
  PictureRoute(Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> capture);
  PictureRoute(const PictureRoute&) = delete;
  PictureRoute& operator=(const PictureRoute&) = delete;

  ScreenCapturer& capturer() { return *capturer_; }
  const ScreenCapturer& capturer() const { return *capturer_; }
  const std::shared_ptr<ScreenCapturer>& capturerHandle() const { return capturer_; }
  ExtraScreens& extraScreens() { return *extraScreens_; }
  const std::shared_ptr<ExtraScreens>& extraScreensHandle() const { return extraScreens_; }
  FrameSinks& sinks() { return *sinks_; }
  const std::shared_ptr<FrameSinks>& sinksHandle() const { return sinks_; }
  HeldFrame& heldFrame() { return *heldFrame_; }
  const std::shared_ptr<HeldFrame>& heldFrameHandle() const { return heldFrame_; }
  // The prewarm capture start of the session that asked for it.
  std::optional<CapturePrewarm>& prewarm() { return prewarm_; }

  // Whether the pointer is painted into every picture, and whether the
  // desktop picture is left out of every picture: the main one first, then
  // the extra screens. Each stores the choice at once and applies it on the
  // control queue.
  void setShowsCursor(bool shows);
  void setHidesWallpaper(bool hides);

  // Nobody is fed any more: the main pictures go nowhere, no peer is a
  // sink, the held picture is forgotten. Answers the prewarm start, which
  // the route forgets. Capture itself keeps running.
  std::optional<CapturePrewarm> letGo();

 private:
  std::shared_ptr<ScreenCapturer> capturer_;
  std::shared_ptr<ExtraScreens> extraScreens_;
  const std::shared_ptr<FrameSinks> sinks_ = std::make_shared<FrameSinks>();
  const std::shared_ptr<HeldFrame> heldFrame_ = std::make_shared<HeldFrame>();
  std::optional<CapturePrewarm> prewarm_;
};

}  // namespace tessaly
