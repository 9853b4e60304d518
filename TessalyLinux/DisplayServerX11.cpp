#include "TessalyLinux/DisplayServerX11.h"

#include "TessalyLinux/ConnectionX11.h"

namespace tessaly {

DisplayServerX11::DisplayServerX11(std::optional<std::string> displayName) : displayName_(std::move(displayName)) {}

DisplayServerX11::~DisplayServerX11() = default;

std::optional<std::vector<x11::Monitor>> DisplayServerX11::monitors(std::string* error) {
  std::lock_guard lock(lock_);
  if (connection_ && connection_->lost()) connection_.reset();
  if (!connection_) connection_ = x11::Connection::open(displayName_, error);
  if (!connection_) return std::nullopt;
  auto list = x11::listMonitors(*connection_);
  if (connection_->lost()) {
    connection_.reset();
    if (error) *error = "the X server connection was lost";
    return std::nullopt;
  }
  return list;
}

bool DisplayServerX11::screenCaptureAllowed() { return monitors().has_value(); }

CaptureResult<ShareableContent> DisplayServerX11::shareableContent() {
  std::string error;
  auto list = monitors(&error);
  if (!list) return unexpected(CaptureFailure::platform(error));
  ShareableContent content;
  for (const auto& m : *list)
    content.displays.push_back({m.id, static_cast<int>(m.bounds.width), static_cast<int>(m.bounds.height)});
  // The top-level windows (the root's children), which a capture can leave out.
  std::lock_guard lock(lock_);
  if (connection_ && !connection_->lost()) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    if (XQueryTree(connection_->display(), connection_->root(), &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i) content.windows.push_back({static_cast<uint32_t>(children[i]), 0, std::nullopt});
      if (children) XFree(children);
    }
  }
  return content;
}

std::vector<ScreenName> DisplayServerX11::screenNames() {
  std::vector<ScreenName> names;
  if (auto list = monitors())
    for (const auto& m : *list)
      if (!m.name.empty()) names.push_back({m.id, m.name});
  return names;
}

uint32_t DisplayServerX11::mainDisplayID() {
  auto list = monitors();
  if (!list) return 0;
  const auto* m = x11::mainMonitor(*list);
  return m ? m->id : 0;
}

std::vector<ScreenBounds> DisplayServerX11::activeDisplays() {
  std::vector<ScreenBounds> out;
  if (auto list = monitors())
    for (const auto& m : *list) out.push_back({m.id, m.bounds});
  return out;
}

std::optional<DisplayMode> DisplayServerX11::displayMode(uint32_t displayID) {
  auto list = monitors();
  if (!list) return std::nullopt;
  const auto* m = x11::findMonitor(*list, displayID);
  if (!m) return std::nullopt;
  return DisplayMode{static_cast<int>(m->bounds.width), static_cast<int>(m->bounds.height)};
}

Rect DisplayServerX11::displayBounds(uint32_t displayID) {
  auto list = monitors();
  if (!list) return {};
  const auto* m = x11::findMonitor(*list, displayID);
  return m ? m->bounds : Rect{};
}

}  // namespace tessaly
