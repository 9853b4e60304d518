#include "TessalyCore/Capture/ScreenCompositor.h"

#include <algorithm>

#include "TessalyCore/Support/PixelDrawing.h"
#include "TessalyCore/Capture/ScreenCapturer.h"

namespace tessaly {

ScreenCompositor::ScreenCompositor(Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> platform,
                                   std::shared_ptr<Executor> control, Handlers handlers)
    : dispatcher_(dispatcher),
      platform_(std::move(platform)),
      control_(std::move(control)),
      handlers_(std::move(handlers)),
      queue_(dispatcher.makeSerial("tessaly.composite")) {}

ScreenCompositor::~ScreenCompositor() { timer_.cancel(); }

std::vector<std::shared_ptr<ScreenCapturer>> ScreenCompositor::children() const {
  std::vector<std::shared_ptr<ScreenCapturer>> out;
  for (const auto& c : children_) out.push_back(c.capturer);
  return out;
}

std::optional<ScreenLayout> ScreenCompositor::layout() const {
  std::lock_guard lock(lock_);
  return layout_;
}

CaptureStatus ScreenCompositor::start(const CaptureSettings& settings) {
  auto screens = platform_->displays->activeDisplays();
  const uint32_t mainID = platform_->displays->mainDisplayID();
  if (screens.empty()) return unexpected(CaptureError::displayNotFound);
  double nativeScale = 0;
  for (const auto& s : screens) {
    double scale = 1;
    if (auto mode = platform_->displays->displayMode(s.id); mode && s.bounds.width > 0)
      scale = mode->pixelWidth / s.bounds.width;
    nativeScale = std::max(nativeScale, scale);
  }
  if (screens.size() < 2) return unexpected(CaptureError::displayNotFound);
  auto layout = ScreenLayout::make(screens, nativeScale, 3840, ScreenLayout::maxPixels);
  if (!layout) return unexpected(CaptureError::displayNotFound);
  auto pool = PixelBufferPool::make(layout->width, layout->height, 4);
  if (!pool) return unexpected(CaptureError::displayNotFound);
  {
    std::lock_guard lock(lock_);
    layout_ = layout;
    pool_ = pool;
    latest_.clear();
    changed_.clear();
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
    // Children are driven on the compositor's control queue.
    auto child = ScreenCapturer::make(dispatcher_, platform_, control_, control_.get());
    const bool first = started.empty();
    child->setCapturesAudio(first);
    child->applyNow(settings, false);
    const uint32_t id = screen.id;
    child->setFrameHandler([weak, id](const PixelBufferRef& buffer, int64_t) {
      auto self = weak.lock();
      if (!self) return;
      PixelBufferRef previous;  // released after the lock
      std::lock_guard lock(self->lock_);
      previous = std::exchange(self->latest_[id], buffer);
      self->changed_.insert(id);
    });
    if (first) child->setAudioHandler(handlers_.audio);
    child->setOnStopped([weak](const std::optional<std::string>& error) {
      auto self = weak.lock();
      if (!self || self->stopped_.load() || !self->handlers_.stopped) return;
      self->handlers_.stopped(error);
    });
    if (auto status = child->startNow(id); !status) {
      for (auto& c : started) c.capturer->stopNow();
      return status;
    }
    started.push_back({id, child});
  }
  children_ = std::move(started);

  queue_->post([weak] {
    if (auto self = weak.lock()) self->compose();
  });
  timer_ = queue_->every(
      tick,
      [weak] {
        if (auto self = weak.lock()) self->compose();
      },
      leeway);
  return {};
}

void ScreenCompositor::stop() {
  stopped_ = true;
  timer_.cancel();
  timer_ = TaskHandle();
  std::vector<Child> taken;
  taken.swap(children_);
  for (auto& c : taken) c.capturer->stopNow();
  // Wait out a composition under way; later ones see `stopped_`.
  std::lock_guard wait(composeLock_);
  composed_.reset();
  std::map<uint32_t, PixelBufferRef> dropped;
  std::lock_guard lock(lock_);
  dropped.swap(latest_);
}

void ScreenCompositor::apply(const CaptureSettings& settings, bool refreshFilter) {
  for (auto& c : children_) c.capturer->applyNow(settings, refreshFilter);
}

void ScreenCompositor::compose() {
  std::lock_guard composing(composeLock_);
  if (stopped_.load()) return;
  std::map<uint32_t, PixelBufferRef> pictures;
  std::optional<ScreenLayout> layout;
  std::shared_ptr<PixelBufferPool> pool;
  std::set<uint32_t> changed;
  uint64_t generation = 0;
  {
    std::lock_guard lock(lock_);
    if (!layout_ || !pool_) return;
    if (changed_.empty()) return;
    changed.swap(changed_);
    pictures = latest_;
    layout = layout_;
    pool = pool_;
    generation = generation_;
  }
  for (const auto& tile : layout->tiles)
    if (!pictures.count(tile.id)) return;  // not every screen has a picture yet

  PixelBufferRef out = pool->take();
  if (!out) {
    // Drawn at the next tick, with whatever changes by then.
    std::lock_guard lock(lock_);
    if (generation_ == generation) changed_.insert(changed.begin(), changed.end());
    return;
  }
  // The tiles that did not change are copied from the last composed picture
  // (the black between them with it); only the changed ones are scaled anew.
  const bool incremental = composed_ && composedGeneration_ == generation && composed_->width() == out->width() &&
                           composed_->height() == out->height();
  if (incremental) {
    PixelDrawing::drawScaled(*composed_, *out, Rect{0, 0, double(out->width()), double(out->height())}, false);
  } else {
    PixelDrawing::fill(*out, 0x000000);
  }
  // A tile drawn anew is drawn over by every later tile that overlaps it,
  // as in a full redraw.
  const auto& tiles = layout->tiles;
  std::vector<bool> draw(tiles.size(), true);
  for (size_t i = 0; incremental && i < tiles.size(); ++i) {
    draw[i] = changed.count(tiles[i].id) > 0;
    for (size_t j = 0; j < i && !draw[i]; ++j) draw[i] = draw[j] && tiles[j].rect.intersects(tiles[i].rect);
  }
  for (size_t i = 0; i < tiles.size(); ++i) {
    if (!draw[i]) continue;
    const auto& tile = tiles[i];
    const auto& picture = pictures[tile.id];
    if (!picture || picture->width() <= 0 || picture->height() <= 0) continue;
    const bool same = picture->width() == static_cast<int>(tile.rect.width) &&
                      picture->height() == static_cast<int>(tile.rect.height);
    PixelDrawing::drawScaled(*picture, *out, tile.rect, !same);
  }

  // The composed picture was taken when its newest tile was.
  MonoTime taken{};
  for (const auto& [id, picture] : pictures)
    if (picture) taken = std::max(taken, picture->captureTime());
  out->setCaptureTime(taken);
  pictures.clear();
  composed_ = out;
  composedGeneration_ = generation;

  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(queue_->now().time_since_epoch()).count();
  if (handlers_.frames) handlers_.frames(out, ns);
}

}  // namespace tessaly
