#include "TessalyLinux/PointerSourceX11.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "TessalyLinux/ConnectionX11.h"

namespace tessaly {

struct PointerSourceX11::Impl {
  // Survives the server going away: the readings give nothing from then on.
  std::unique_ptr<x11::Connection> connection;
};

std::unique_ptr<PointerSourceX11> PointerSourceX11::open(const std::string& name) {
  auto impl = std::make_unique<Impl>();
  impl->connection = x11::Connection::open(name.empty() ? std::nullopt : std::optional<std::string>(name));
  if (!impl->connection || !impl->connection->hasFixes()) return nullptr;
  return std::unique_ptr<PointerSourceX11>(new PointerSourceX11(std::move(impl)));
}

PointerSourceX11::PointerSourceX11(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PointerSourceX11::~PointerSourceX11() = default;

std::optional<Point> PointerSourceX11::location() {
  auto& c = *impl_->connection;
  if (c.lost()) return std::nullopt;
  Window rootReturn = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(c.display(), c.root(), &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask) || c.lost())
    return std::nullopt;
  return Point{static_cast<double>(rootX), static_cast<double>(rootY)};
}

std::optional<CursorImage> PointerSourceX11::cursor() {
  auto& c = *impl_->connection;
  if (c.lost()) return std::nullopt;
  XFixesCursorImage* image = XFixesGetCursorImage(c.display());
  if (!image) return std::nullopt;
  CursorImage out;
  out.width = image->width;
  out.height = image->height;
  out.hotX = image->xhot;
  out.hotY = image->yhot;
  out.argb.resize(static_cast<size_t>(image->width) * image->height);
  // Xlib hands the 32-bit pixels over in unsigned longs.
  for (size_t i = 0; i < out.argb.size(); ++i) out.argb[i] = static_cast<uint32_t>(image->pixels[i]);
  XFree(image);
  return out;
}

}  // namespace tessaly
