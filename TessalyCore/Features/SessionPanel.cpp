#include "TessalyCore/Features/SessionPanel.h"

#include <algorithm>

#include "TessalyCore/Features/PanelDesktop.h"
#include "TessalyCore/Features/PanelWindow.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

std::shared_ptr<SessionPanel> SessionPanel::make(Executor& main, std::shared_ptr<PanelDesktop> desktop) {
  return std::shared_ptr<SessionPanel>(new SessionPanel(main, std::move(desktop)));
}

SessionPanel::SessionPanel(Executor& main, std::shared_ptr<PanelDesktop> desktop)
    : main_(main), desktop_(std::move(desktop)), model_(std::make_shared<PanelModel>(main)) {}

void SessionPanel::update(const std::optional<State>& state) {
  if (!state) {
    hide();
    return;
  }
  auto& model = *model_;
  if (!model.state()) {
    // A new session: unfolded at the default place, time from now.
    model.setStartedAt(main_.now());
    model.setCollapsed(false);
    model.setComposing(false);
    model.setDraft("");
    model.setListOpen(true);
    model.setHighlight(false);
    topY_.reset();
    cardRight_.reset();
  } else if (model.state()->people() < state->people() && model.collapsed()) {
    model.flash();  // somebody joined while the panel is folded
  }
  model.setState(state);
  if (!state->inCharge) model.setComposing(false);
  show();
}

bool SessionPanel::isShowing() const { return panel_ && panel_->isVisible(); }

void SessionPanel::show() {
  std::weak_ptr<SessionPanel> weak = weak_from_this();
  PanelActions actions;
  actions.disconnect = [weak] {
    auto self = weak.lock();
    if (self && self->onDisconnect_) {
      auto handler = self->onDisconnect_;
      handler();
    }
  };
  actions.send = onMessage_;
  actions.open = onOpen_;
  actions.resized = [weak] {
    if (auto self = weak.lock()) self->fit();
  };
  actions.focusText = [weak] {
    auto self = weak.lock();
    if (self && self->panel_) self->panel_->makeKey();
  };
  model_->setActions(std::move(actions));

  if (!panel_) {
    panel_ = desktop_->makeWindow(model_);
    panel_->setOnMoved([weak](const UpwardRect& frame) {
      if (auto self = weak.lock()) self->moved(frame);
    });
  }
  fit();
  panel_->orderFront();
}

UpwardRect SessionPanel::visibleFrame() const {
  auto screens = desktop_->visibleFrames();
  if (panel_->isVisible()) {
    UpwardRect current = panel_->frame();
    for (const auto& screen : screens)
      if (screen.intersects(current)) return screen;
  }
  if (!screens.empty()) return screens.front();
  return desktop_->mainVisibleFrame().value_or(noScreen);
}

void SessionPanel::fit() {
  if (!panel_) return;
  auto fitting = panel_->fittingSize();
  if (!fitting) return;
  const UpwardRect v = visibleFrame();
  const double m = shadowMargin;

  UpwardRect frame;
  if (model_->collapsed()) {
    frame = SessionPanelRows::dockFrame(v, *fitting, 0, topY_);
  } else {
    double w = std::min(fitting->width - 2 * m, v.width);
    double h = std::min(fitting->height - 2 * m, v.height);
    double top = topY_.value_or(v.maxY() - 0.18 * v.height);
    top = std::max(top, v.minY() + 12 + h);
    top = std::min(top, v.maxY() - 12);
    double y = std::max(top - h, v.minY());
    double x;
    if (!cardRight_) {
      x = std::max(v.maxX() - w - 12, v.minX());
    } else {
      x = std::max(*cardRight_ - w, v.minX() + 4);
      x = std::min(x, v.maxX() - w - 4);
    }
    frame = {x - m, y - m, w + 2 * m, h + 2 * m};
  }
  panel_->setFrame(frame);
  ownFrame_ = panel_->frame();
  if (!model_->collapsed()) topY_ = ownFrame_->maxY() - m;
}

void SessionPanel::moved(const UpwardRect& frame) {
  // Only the user's dragging of the card counts: not the tab, not this
  // controller's own moves, also when they are reported late.
  if (!panel_ || model_->collapsed() || frame == ownFrame_) return;
  topY_ = frame.maxY() - shadowMargin;
  cardRight_ = frame.maxX() - shadowMargin;
  ownFrame_.reset();
}

void SessionPanel::hide() {
  model_->setState(std::nullopt);
  model_->setComposing(false);
  if (panel_) {
    panel_->setOnMoved(nullptr);
    panel_->orderOut();
    panel_.reset();
  }
  topY_.reset();
  cardRight_.reset();
  ownFrame_.reset();
}

}  // namespace tessaly
