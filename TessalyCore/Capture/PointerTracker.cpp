#include "TessalyCore/Capture/PointerTracker.h"

namespace tessaly {

PointerTracker::PointerTracker(Executor& main, std::shared_ptr<PointerSource> source)
    : main_(main), source_(std::move(source)) {}

PointerTracker::~PointerTracker() { timer_.cancel(); }

void PointerTracker::start() {
  if (timer_.isValid()) return;
  std::weak_ptr<bool> alive = alive_;
  timer_ = main_.every(std::chrono::microseconds(1000000 / 30), [this, alive] {
    if (alive.lock()) poll();
  });
  poll();
}

void PointerTracker::stop() {
  timer_.cancel();
  timer_ = TaskHandle();
  tick_ = 0;
}

void PointerTracker::reset() {
  shape_.reset();
  location_.reset();
  lastPixels_.reset();
}

void PointerTracker::poll() {
  if (auto p = source_->location()) {
    // NaN compares unequal, so a position that cannot be compared counts as new.
    if (!location_ || !(location_->x == p->x) || !(location_->y == p->y)) {
      location_ = *p;
      if (onMove) onMove(*p);
    }
  }
  if (tick_ % 3 == 0) lookAtShape();
  ++tick_;
}

void PointerTracker::lookAtShape() {
  auto image = source_->cursor();
  if (!image) return;
  auto rendered = PointerShape::render(*image, 2);
  if (!rendered) return;
  if (lastPixels_ && *lastPixels_ == rendered->bitmap.rgba) return;
  lastPixels_ = rendered->bitmap.rgba;
  auto png = PointerShape::encodePNG(rendered->bitmap);
  if (!png) return;
  PointerShape shape;
  shape.png = std::move(*png);
  shape.width = rendered->width;
  shape.height = rendered->height;
  shape.hotX = rendered->hotX;
  shape.hotY = rendered->hotY;
  shape.scale = rendered->scale;
  shape_ = shape;
  if (onShape) onShape(shape);
}

}  // namespace tessaly
