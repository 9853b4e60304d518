#include "TessalyCore/Features/WhiteboardOverlay.h"

#include "TessalyCore/Features/StrokeView.h"

namespace tessaly {

std::shared_ptr<WhiteboardOverlay> WhiteboardOverlay::make(Executor& main, std::shared_ptr<StrokeOverlay> overlay,
                                                           StrokeStore store) {
  return std::make_shared<WhiteboardOverlay>(main, std::move(overlay), std::move(store));
}

WhiteboardOverlay::WhiteboardOverlay(Executor& main, std::shared_ptr<StrokeOverlay> overlay, StrokeStore store)
    : main_(main), overlay_(std::move(overlay)), store_(std::move(store)) {}

WhiteboardOverlay::~WhiteboardOverlay() {
  timer_.cancel();
  if (windowDisplay_ && overlay_) overlay_->hide();
}

double WhiteboardOverlay::now() const {
  return std::chrono::duration<double>(main_.now().time_since_epoch()).count();
}

void WhiteboardOverlay::add(int64_t id, const std::vector<double>& flat, const std::string& color, double width,
                            bool keep, std::optional<double> hold, uint32_t display) {
  if (!store_.add(id, flat, color, width, now(), keep, hold)) return;
  windowDisplay_ = display;
  refresh();
  if (!timer_.isValid() && store_.hasFading()) {
    std::weak_ptr<WhiteboardOverlay> weak = weak_from_this();
    timer_ = main_.every(tickInterval, [weak] {
      if (auto self = weak.lock()) self->tick();
    });
  }
}

void WhiteboardOverlay::refresh() {
  if (store_.isEmpty()) {
    if (windowDisplay_ && overlay_) overlay_->hide();
    windowDisplay_.reset();
    stopTimer();
    return;
  }
  if (!windowDisplay_) return;
  StrokeView view;
  const double t = now();
  for (const auto& stroke : store_.strokes) view.drawn.emplace_back(stroke, store_.alpha(stroke, t));
  if (overlay_) overlay_->show(*windowDisplay_, view.strokes());
}

void WhiteboardOverlay::tick() {
  store_.prune(now());
  refresh();
  if (!store_.hasFading()) stopTimer();
}

void WhiteboardOverlay::stop() {
  stopTimer();
  store_.clear();
  if (windowDisplay_ && overlay_) overlay_->hide();
  windowDisplay_.reset();
}

void WhiteboardOverlay::stopTimer() {
  timer_.cancel();
  timer_ = TaskHandle();
}

}  // namespace tessaly
