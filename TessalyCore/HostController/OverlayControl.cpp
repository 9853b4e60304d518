#include "TessalyCore/HostController/OverlayControl.h"

#include "TessalyCore/Capture/ExtraScreens.h"
#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/Protocol/BlackScreenState.h"
#include "TessalyCore/WebRTC/PeerSession.h"

namespace tessaly {

std::shared_ptr<OverlayControl> OverlayControl::make(Executor& main, Setup setup, std::weak_ptr<Road> road) {
  return std::make_shared<OverlayControl>(main, std::move(setup), std::move(road));
}

OverlayControl::OverlayControl(Executor& main, Setup setup, std::weak_ptr<Road> road)
    : main_(main), setup_(std::move(setup)), road_(std::move(road)) {}

WhiteboardOverlay& OverlayControl::whiteboard() {
  if (!whiteboard_) whiteboard_ = WhiteboardOverlay::make(main_, setup_.strokeOverlay, StrokeStore(holdSeconds, fadeSeconds));
  return *whiteboard_;
}

void OverlayControl::drawStroke(int64_t id, const std::vector<double>& flat, const std::string& color, double width,
                                bool keep, std::optional<double> hold, uint32_t display) {
  whiteboard().add(id, flat, color, width, keep, hold, display);
}

void OverlayControl::drawUndo() {
  whiteboard().store().removeLast();
  whiteboard().refresh();
}

void OverlayControl::drawClear() {
  whiteboard().store().clear();
  whiteboard().refresh();
}

void OverlayControl::stopWhiteboard() { whiteboard().stop(); }

BlackScreen& OverlayControl::blackScreen() {
  if (!blackScreen_) {
    blackScreen_ = BlackScreen::make(main_, setup_.screenCover);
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
  auto road = road_.lock();
  if (!road) return;
  if (auto peer = road->current().peer) peer->sendJSON(BlackScreenState{"blackscreen", on, std::move(error)});
}

void OverlayControl::exclude(std::vector<uint32_t> ids, Duration delay) {
  if (road_.expired()) return;
  setup_.capturer->setExcludedWindowIDs(ids);
  setup_.extraScreens->setExcluded(std::move(ids));
  std::weak_ptr<Road> weakRoad = road_;
  std::weak_ptr<ScreenCapturer> capturer = setup_.capturer;
  std::weak_ptr<ExtraScreens> extraScreens = setup_.extraScreens;
  auto apply = [weakRoad, capturer, extraScreens] {
    auto c = capturer.lock();
    if (weakRoad.expired() || !c) return;
    c->refreshExclusions([weakRoad, extraScreens] {
      auto e = extraScreens.lock();
      if (!weakRoad.expired() && e) e->refreshExclusions(nullptr);
    });
  };
  if (delay == Duration::zero()) {
    apply();
  } else {
    main_.postAfter(delay, apply);
  }
}

void OverlayControl::setBlackScreen(bool on, const std::string& scope) {
  auto road = road_.lock();
  if (!road) return;
  ViewerSession& v = road->current();
  if (!v.gate.value() || !v.peer) return;
  if (!on) {
    endBlackScreen();
    return answer(false);
  }
  std::optional<uint32_t> only;
  const uint32_t shown = road->shownDisplay();
  if (scope == "shared" && shown != 0) only = shown;
  const auto& trusted = setup_.inputTrusted;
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
