#pragma once
// The steps of a whole host that its tests call on their own, where a test
// plays part of a session's road itself (HostController names this class
// its friend).

#include <memory>
#include <string>

#include "TessalyCore/HostController/HostController.h"

namespace tessaly {

class HostControllerInside {
 public:
  explicit HostControllerInside(HostController& host) : host_(host) {}

  // The handlers the control router installs on the peer of `session`.
  ControlRouter::FrameHandler controlHandler(const std::weak_ptr<ViewerSession>& session) {
    return host_.router_->controlHandler(session);
  }
  ControlRouter::FrameHandler fileHandler(const std::weak_ptr<ViewerSession>& session) {
    return host_.router_->fileHandler(session);
  }
  // Starts capture once `session` signed in, taking over `prewarm` when given.
  void startCapture(const std::weak_ptr<ViewerSession>& session, const std::shared_ptr<CaptureStartTask>& prewarm) {
    host_.captureStart_->start(session, prewarm);
  }
  void setQualityMode(QualityMode mode) { host_.viewChoices_->setQualityMode(mode); }

 private:
  HostController& host_;
};

}  // namespace tessaly
