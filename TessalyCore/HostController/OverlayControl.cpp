#include "TessalyCore/HostController/OverlayControl.h"

#include "TessalyCore/HostController/HostController.h"
#include "TessalyCore/Protocol/BlackScreenState.h"

namespace tessaly {

std::shared_ptr<OverlayControl> OverlayControl::make(std::weak_ptr<HostController> host) {
  return std::make_shared<OverlayControl>(std::move(host));
}

void OverlayControl::install(SessionHooks& hooks) {
  std::weak_ptr<OverlayControl> weak = weak_from_this();
  hooks.drawStroke = [weak](int64_t id, const std::vector<double>& flat, const std::string& color, double width,
                            bool keep, std::optional<double> hold, uint32_t display) {
    if (auto self = weak.lock()) self->whiteboard().add(id, flat, color, width, keep, hold, display);
  };
  hooks.drawUndo = [weak] {
    if (auto self = weak.lock()) {
      self->whiteboard().store().removeLast();
      self->whiteboard().refresh();
    }
  };
  hooks.drawClear = [weak] {
    if (auto self = weak.lock()) {
      self->whiteboard().store().clear();
      self->whiteboard().refresh();
    }
  };
  hooks.stopWhiteboard = [weak] {
    if (auto self = weak.lock()) self->whiteboard().stop();
  };
  hooks.setBlackScreen = [weak](bool on, const std::string& scope) {
    if (auto self = weak.lock()) self->setBlackScreen(on, scope);
  };
  hooks.endBlackScreen = [weak] {
    if (auto self = weak.lock()) self->endBlackScreen();
  };
}

WhiteboardOverlay& OverlayControl::whiteboard() {
  if (!whiteboard_) {
    auto host = host_.lock();
    whiteboard_ = WhiteboardOverlay::make(host->main(), host->platform().strokeOverlay,
                                          StrokeStore(holdSeconds, fadeSeconds));
  }
  return *whiteboard_;
}

BlackScreen& OverlayControl::blackScreen() {
  if (!blackScreen_) {
    auto host = host_.lock();
    blackScreen_ = BlackScreen::make(host->main(), host->platform().screenCover);
    std::weak_ptr<OverlayControl> weak = weak_from_this();
    blackScreen_->onWindowsChanged = [weak] {
      auto self = weak.lock();
      if (self && self->blackScreen_) self->exclude(self->blackScreen_->windowIDs(), exclusionDelay);
    };
    blackScreen_->onEscape = [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->endBlackScreen();
      self->answer(false);
    };
  }
  return *blackScreen_;
}

void OverlayControl::answer(bool on, std::optional<std::string> error) {
  auto host = host_.lock();
  if (!host) return;
  if (auto peer = host->viewer().peer) peer->sendJSON(BlackScreenState{"blackscreen", on, std::move(error)});
}

void OverlayControl::exclude(std::vector<uint32_t> ids, Duration delay) {
  auto host = host_.lock();
  if (!host) return;
  host->capturer().setExcludedWindowIDs(ids);
  host->extraScreens().setExcluded(std::move(ids));
  std::weak_ptr<HostController> weakHost = host_;
  auto apply = [weakHost] {
    auto h = weakHost.lock();
    if (!h) return;
    h->capturer().refreshExclusions([weakHost] {
      if (auto again = weakHost.lock()) again->extraScreens().refreshExclusions(nullptr);
    });
  };
  if (delay == Duration::zero()) {
    apply();
  } else {
    host->main().postAfter(delay, apply);
  }
}

void OverlayControl::setBlackScreen(bool on, const std::string& scope) {
  auto host = host_.lock();
  if (!host) return;
  ViewerSession& v = host->viewer();
  if (!v.gate.value() || !v.peer) return;
  if (!on) {
    endBlackScreen();
    return answer(false);
  }
  std::optional<uint32_t> only;
  if (scope == "shared" && host->displayID() != 0) only = host->displayID();
  const auto& trusted = host->platform().inputTrusted;
  const bool started = trusted && trusted() && blackScreen().start(false, only);
  if (!started) return answer(false, std::string(needsAccessibility));
  exclude(blackScreen().windowIDs(), exclusionDelay);
  answer(true);
}

void OverlayControl::endBlackScreen() {
  if (!blackScreen_ || !blackScreen_->isOn()) return;
  blackScreen_->stop();
  exclude({}, Duration::zero());
}

}  // namespace tessaly
