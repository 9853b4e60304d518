#include "TessalyLinux/DisplayImageSourceX11.h"

#include <X11/extensions/Xfixes.h>

#include "TessalyLinux/ConnectionX11.h"
#include "TessalyLinux/WindowComposerX11.h"

namespace tessaly {

namespace {
constexpr size_t maxSlots = 4;
}

DisplayImageSourceX11::DisplayImageSourceX11(std::optional<std::string> displayName)
    : displayName_(std::move(displayName)) {}

DisplayImageSourceX11::~DisplayImageSourceX11() {
  std::lock_guard lock(lock_);
  slots_.clear();  // images still out keep their memory until let go
  composer_.reset();
  connection_.reset();
}

x11::Connection* DisplayImageSourceX11::connectionLocked() {
  if (connection_ && connection_->lost()) {
    slots_.clear();
    composer_.reset();
    connection_.reset();
  }
  if (!connection_) {
    connection_ = x11::Connection::open(displayName_);
    if (connection_) composer_ = x11::WindowComposer::make(*connection_);
  }
  return connection_.get();
}

PixelBufferRef DisplayImageSourceX11::createImage(uint32_t displayID) {
  std::lock_guard lock(lock_);
  auto* c = connectionLocked();
  if (!c) return nullptr;
  auto monitors = x11::listMonitors(*c);
  const auto* m = x11::findMonitor(monitors, displayID);
  if (!m) return nullptr;
  const int w = static_cast<int>(m->bounds.width), h = static_cast<int>(m->bounds.height);

  Slot* slot = nullptr;
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->busy->load()) {
      ++it;
      continue;
    }
    if (it->image->width() == w && it->image->height() == h) {
      slot = &*it;
      break;
    }
    it->image->detach(*c);
    it = slots_.erase(it);
  }
  if (!slot) {
    if (slots_.size() >= maxSlots) return nullptr;
    auto image = x11::ShmImage::create(*c, w, h);
    if (!image) return nullptr;
    slots_.push_back({std::shared_ptr<x11::ShmImage>(std::move(image)), std::make_shared<std::atomic<bool>>(false)});
    slot = &slots_.back();
  }
  const bool taken = composer_ && composer_->needed(m->bounds)
                         ? composer_->compose(*slot->image, m->bounds)
                         : slot->image->grab(*c, static_cast<int>(m->bounds.x), static_cast<int>(m->bounds.y));
  if (!taken) return nullptr;
  slot->busy->store(true);
  auto image = slot->image;
  auto busy = slot->busy;
  return PixelBuffer::wrap(image->data(), w, h, image->stride(), PixelFormat::BGRx,
                           [image, busy] { busy->store(false); });
}

std::optional<Point> DisplayImageSourceX11::pointerLocation() {
  std::lock_guard lock(lock_);
  auto* c = connectionLocked();
  if (!c) return std::nullopt;
  Window rootReturn = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(c->display(), c->root(), &rootReturn, &child, &rx, &ry, &wx, &wy, &mask) || c->lost())
    return std::nullopt;
  return Point{static_cast<double>(rx), static_cast<double>(ry)};
}

std::optional<CursorImage> DisplayImageSourceX11::currentCursor() {
  std::lock_guard lock(lock_);
  auto* c = connectionLocked();
  if (!c || !c->hasFixes()) return std::nullopt;
  XFixesCursorImage* img = XFixesGetCursorImage(c->display());
  if (!img) return std::nullopt;
  CursorImage out;
  out.width = img->width;
  out.height = img->height;
  out.hotX = img->xhot;
  out.hotY = img->yhot;
  out.argb.resize(static_cast<size_t>(img->width) * img->height);
  for (size_t i = 0; i < out.argb.size(); ++i) out.argb[i] = static_cast<uint32_t>(img->pixels[i]);
  XFree(img);
  return out;
}

}  // namespace tessaly
