#include "TessalyCore/Capture/ScreenCompositor.h"

#include <algorithm>

#include "TessalyCore/Capture/PixelDrawing.h"
#include "TessalyCore/Capture/ScreenCapturer.h"

namespace tessaly {

std::vector<ScreenBounds> ScreenCompositor::activeScreens() { return CapturePlatform::shared()->displays->activeDisplays(); }

ScreenCompositor::ScreenCompositor(Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> platform)
    : dispatcher_(dispatcher), platform_(std::move(platform)), queue_(dispatcher.makeSerial("tessaly.composite")) {}

ScreenCompositor::~ScreenCompositor() { timer_.cancel(); }

void ScreenCompositor::setFrameHandler(FrameHandler handler) {
  std::lock_guard lock(settingsLock_);
  frameHandler_ = std::move(handler);
}
void ScreenCompositor::setAudioHandler(AudioHandler handler) {
  std::lock_guard lock(settingsLock_);
  audioHandler_ = std::move(handler);
}
void ScreenCompositor::setOnStopped(StopHandler handler) {
  std::lock_guard lock(settingsLock_);
  onStopped_ = std::move(handler);
}
bool ScreenCompositor::showsCursor() const {
  std::lock_guard lock(settingsLock_);
  return showsCursor_;
}
void ScreenCompositor::setShowsCursor(bool shows) {
  std::lock_guard lock(settingsLock_);
  showsCursor_ = shows;
}
bool ScreenCompositor::hidesWallpaper() const {
  std::lock_guard lock(settingsLock_);
  return hidesWallpaper_;
}
void ScreenCompositor::setHidesWallpaper(bool hides) {
  std::lock_guard lock(settingsLock_);
  hidesWallpaper_ = hides;
}
std::vector<uint32_t> ScreenCompositor::excludedWindowIDs() const {
  std::lock_guard lock(settingsLock_);
  return excludedWindowIDs_;
}
void ScreenCompositor::setExcludedWindowIDs(std::vector<uint32_t> ids) {
  {
    std::lock_guard lock(settingsLock_);
    excludedWindowIDs_ = ids;
  }
  for (const auto& child : children()) child->setExcludedWindowIDs(ids);
}

std::vector<std::shared_ptr<ScreenCapturer>> ScreenCompositor::children() const {
  std::lock_guard lock(childrenLock_);
  std::vector<std::shared_ptr<ScreenCapturer>> out;
  for (const auto& c : children_) out.push_back(c.capturer);
  return out;
}

std::optional<ScreenLayout> ScreenCompositor::layout() const {
  std::lock_guard lock(lock_);
  return layout_;
}

CaptureStatus ScreenCompositor::start() {
  auto screens = platform_->displays->activeDisplays();
  const uint32_t mainID = platform_->displays->mainDisplayID();
  if (screens.empty()) return CaptureError::displayNotFound;
  double nativeScale = 0;
  for (const auto& s : screens) {
    double scale = 1;
    if (auto mode = platform_->displays->displayMode(s.id); mode && s.bounds.width > 0)
      scale = mode->pixelWidth / s.bounds.width;
    nativeScale = std::max(nativeScale, scale);
  }
  if (screens.size() < 2) return CaptureError::displayNotFound;
  auto layout = ScreenLayout::make(screens, nativeScale, 3840, ScreenLayout::maxPixels);
  if (!layout) return CaptureError::displayNotFound;
  auto pool = PixelBufferPool::make(layout->width, layout->height, 4);
  if (!pool) return CaptureError::displayNotFound;
  {
    std::lock_guard lock(lock_);
    layout_ = layout;
    pool_ = pool;
    latest_.clear();
    changed_ = false;
    ++generation_;
  }
  stopped_ = false;

  std::stable_sort(screens.begin(), screens.end(), [mainID](const ScreenBounds& a, const ScreenBounds& b) {
    if ((a.id == mainID) != (b.id == mainID)) return a.id == mainID;
    return a.id < b.id;
  });

  std::weak_ptr<ScreenCompositor> weak = weak_from_this();
  std::vector<Child> started;
  for (const auto& screen : screens) {
    auto child = ScreenCapturer::make(dispatcher_, platform_);
    child->setShowsCursor(showsCursor());
    child->setHidesWallpaper(hidesWallpaper());
    const bool first = started.empty();
    child->setCapturesAudio(first);
    child->setExcludedWindowIDs(excludedWindowIDs());
    const uint32_t id = screen.id;
    child->setFrameHandler([weak, id](const PixelBufferRef& buffer, int64_t) {
      auto self = weak.lock();
      if (!self) return;
      PixelBufferRef previous;  // released after the lock
      std::lock_guard lock(self->lock_);
      previous = std::exchange(self->latest_[id], buffer);
      self->changed_ = true;
    });
    if (first) {
      child->setAudioHandler([weak](const std::vector<uint8_t>& chunk) {
        auto self = weak.lock();
        if (!self) return;
        AudioHandler handler;
        {
          std::lock_guard lock(self->settingsLock_);
          handler = self->audioHandler_;
        }
        if (handler) handler(chunk);
      });
    }
    child->setOnStopped([weak](const std::optional<std::string>& error) {
      auto self = weak.lock();
      if (!self || self->stopped_.load()) return;
      StopHandler handler;
      {
        std::lock_guard lock(self->settingsLock_);
        handler = self->onStopped_;
      }
      if (handler) handler(error);
    });
    if (auto failure = child->start(id)) {
      for (auto& c : started) c.capturer->stop();
      return failure;
    }
    started.push_back({id, child});
  }
  {
    std::lock_guard lock(childrenLock_);
    children_ = std::move(started);
  }

  queue_->post([weak] {
    if (auto self = weak.lock()) self->compose();
  });
  timer_ = queue_->every(
      tick,
      [weak] {
        if (auto self = weak.lock()) self->compose();
      },
      leeway);
  return std::nullopt;
}

void ScreenCompositor::stop() {
  stopped_ = true;
  timer_.cancel();
  timer_ = TaskHandle();
  std::vector<Child> taken;
  {
    std::lock_guard lock(childrenLock_);
    taken.swap(children_);
  }
  for (auto& c : taken) c.capturer->stop();
  // Wait out a composition under way; later ones see `stopped_`.
  std::lock_guard wait(composeLock_);
  std::map<uint32_t, PixelBufferRef> dropped;
  std::lock_guard lock(lock_);
  dropped.swap(latest_);
}

void ScreenCompositor::compose() {
  std::lock_guard composing(composeLock_);
  if (stopped_.load()) return;
  std::map<uint32_t, PixelBufferRef> pictures;
  std::optional<ScreenLayout> layout;
  std::shared_ptr<PixelBufferPool> pool;
  {
    std::lock_guard lock(lock_);
    if (!layout_ || !pool_) return;
    if (!changed_) return;
    changed_ = false;
    pictures = latest_;
    layout = layout_;
    pool = pool_;
  }
  for (const auto& tile : layout->tiles)
    if (!pictures.count(tile.id)) return;  // not every screen has a picture yet

  PixelBufferRef out = pool->take();
  if (!out) return;
  PixelDrawing::fill(*out, 0x000000);
  for (const auto& tile : layout->tiles) {
    const auto& picture = pictures[tile.id];
    if (!picture || picture->width() <= 0 || picture->height() <= 0) continue;
    const bool same = picture->width() == static_cast<int>(tile.rect.width) &&
                      picture->height() == static_cast<int>(tile.rect.height);
    PixelDrawing::drawScaled(*picture, *out, tile.rect, !same);
  }
  pictures.clear();

  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(queue_->now().time_since_epoch()).count();
  FrameHandler handler;
  {
    std::lock_guard lock(settingsLock_);
    handler = frameHandler_;
  }
  if (handler) handler(out, ns);
}

}  // namespace tessaly
