#include "TessalyCore/Capture/LegacyDisplayCapturer.h"

#include <algorithm>

#include "TessalyCore/Support/PixelDrawing.h"
#include "TessalyCore/Capture/ScreenCapturer.h"

namespace tessaly {

LegacyDisplayCapturer::LegacyDisplayCapturer(Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> platform)
    : platform_(std::move(platform)),
      main_(dispatcher.main()),
      queue_(dispatcher.makeSerial("tessaly.legacy-capture")) {
  displayID_ = platform_->displays->mainDisplayID();
}

LegacyDisplayCapturer::~LegacyDisplayCapturer() {
  // The owner stops the capturer first; this only makes sure no timer of a
  // forgotten start keeps firing into nothing.
  timer_.cancel();
  cursorTimer_.cancel();
}

void LegacyDisplayCapturer::setFrameHandler(FrameHandler handler) {
  std::lock_guard lock(handlerLock_);
  frameHandler_ = std::move(handler);
}

bool LegacyDisplayCapturer::drawsCursor() const {
  std::lock_guard lock(cursorLock_);
  return drawsCursor_;
}

void LegacyDisplayCapturer::setDrawsCursor(bool draws) {
  std::lock_guard lock(cursorLock_);
  drawsCursor_ = draws;
}

Duration LegacyDisplayCapturer::interval(int framesPerSecond) {
  int ms = 1000 / std::max(framesPerSecond, 1);
  return std::chrono::milliseconds(std::max(ms, 1));
}

bool LegacyDisplayCapturer::isRunning() const {
  std::lock_guard lock(opLock_);
  return running_;
}

std::pair<int, int> LegacyDisplayCapturer::poolSize() const {
  std::lock_guard lock(opLock_);
  return poolSize_;
}

void LegacyDisplayCapturer::start(uint32_t displayID, int maxLongEdge, int framesPerSecond) {
  std::lock_guard lock(opLock_);
  stop();
  displayID_ = displayID;
  maxLongEdge_ = maxLongEdge;
  running_ = true;
  const uint64_t generation = ++generation_;
  std::weak_ptr<LegacyDisplayCapturer> weak = weak_from_this();

  // The pointer image: once now, then every 0.1 s, on the main queue. A stop
  // posts its cancel behind this, so it always finds the timer.
  main_.post([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->refreshCursor();
    self->cursorTimer_.cancel();
    self->cursorTimer_ = self->main_.every(std::chrono::milliseconds(100), [weak] {
      if (auto s = weak.lock()) s->refreshCursor();
    });
  });

  // First picture now, then one per interval with 5 ms of leeway.
  queue_->post([weak, generation] {
    if (auto self = weak.lock()) self->tick(generation);
  });
  timer_ = queue_->every(
      interval(framesPerSecond),
      [weak, generation] {
        if (auto self = weak.lock()) self->tick(generation);
      },
      std::chrono::milliseconds(5));
}

void LegacyDisplayCapturer::stop() {
  std::lock_guard lock(opLock_);
  timer_.cancel();
  timer_ = TaskHandle();
  ++generation_;
  const bool wasRunning = running_;
  running_ = false;
  if (!wasRunning) return;
  std::weak_ptr<LegacyDisplayCapturer> weak = weak_from_this();
  main_.post([weak] {
    if (auto self = weak.lock()) {
      self->cursorTimer_.cancel();
      self->cursorTimer_ = TaskHandle();
    }
  });
}

void LegacyDisplayCapturer::tick(uint64_t generation) {
  std::lock_guard lock(opLock_);
  if (!running_ || generation != generation_) return;

  PixelBufferRef image = platform_->images->createImage(displayID_);
  if (!image) return;
  const MonoTime taken = queue_->now();
  auto [w, h] = ScreenCapturer::captureSize(image->width(), image->height(), maxLongEdge_);
  makePool(w, h);
  if (!pool_) return;
  PixelBufferRef picture = pool_->take();
  if (!picture) return;

  const bool sameSize = w == image->width() && h == image->height();
  PixelDrawing::drawScaled(*image, *picture, Rect{0, 0, static_cast<double>(w), static_cast<double>(h)}, !sameSize);
  image.reset();
  drawCursor(*picture, w, h);
  picture->setCaptureTime(taken);

  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(taken.time_since_epoch()).count();
  FrameHandler handler;
  {
    std::lock_guard hl(handlerLock_);
    handler = frameHandler_;
  }
  if (handler) handler(picture, ns);
}

void LegacyDisplayCapturer::makePool(int width, int height) {
  if (poolSize_ == std::make_pair(width, height)) return;
  pool_ = PixelBufferPool::make(width, height, 4);
  poolSize_ = {width, height};
}

void LegacyDisplayCapturer::drawCursor(PixelBuffer& picture, int width, int height) {
  std::shared_ptr<const CursorImage> cursor;
  {
    std::lock_guard lock(cursorLock_);
    if (!drawsCursor_) return;
  }
  auto location = platform_->images->pointerLocation();
  if (!location) return;
  Rect bounds = platform_->displays->displayBounds(displayID_);
  if (!(bounds.width > 0) || !(bounds.height > 0) || !bounds.contains(*location)) return;
  {
    std::lock_guard lock(cursorLock_);
    if (!cursorImage_) return;
    cursor = cursorImage_;
  }
  const double sx = width / bounds.width, sy = height / bounds.height;
  Rect to{(location->x - bounds.minX() - cursor->hotX) * sx, (location->y - bounds.minY() - cursor->hotY) * sy,
          cursor->width * sx, cursor->height * sy};
  PixelDrawing::drawCursor(*cursor, picture, to);
}

void LegacyDisplayCapturer::refreshCursor() {
  auto cursor = platform_->images->currentCursor();
  if (!cursor) return;
  std::lock_guard lock(cursorLock_);
  cursorImage_ = std::make_shared<const CursorImage>(std::move(*cursor));
}

}  // namespace tessaly
