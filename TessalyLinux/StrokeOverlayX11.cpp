#include "TessalyLinux/StrokeOverlayX11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <cairo/cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "TessalyLinux/XEventThread.h"

namespace tessaly {

namespace {

// 4x4 ordered-dither thresholds, in 1/16 steps.
constexpr uint8_t bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

}  // namespace

struct StrokeOverlayX11::Impl {
  struct Picture {
    bool visible = false;
    uint32_t display = 0;
    std::vector<OverlayStroke> strokes;
  };

  std::mutex lock;  // guards `wanted` and `drawing`
  std::optional<Picture> wanted;
  bool drawing = false;

  // On the thread only.
  Window window = 0;
  Rect bounds;
  std::unique_ptr<x11::EventThread> thread;  // last: goes first

  void ask(Picture picture) {
    bool post = false;
    {
      std::lock_guard guard(lock);
      wanted = std::move(picture);
      post = !drawing;
      drawing = true;
    }
    if (post) thread->post([this] { drawLatest(); });
  }

  void drawLatest() {
    std::optional<Picture> picture;
    {
      std::lock_guard guard(lock);
      picture.swap(wanted);
      drawing = false;
    }
    if (!picture || thread->connection().lost()) return;
    Display* dpy = thread->display();
    if (!picture->visible) {
      if (window) XUnmapWindow(dpy, window);
      if (window) XDestroyWindow(dpy, window);
      window = 0;
      XFlush(dpy);
      return;
    }
    auto monitors = x11::listMonitors(thread->connection());
    const x11::Monitor* monitor = x11::findMonitor(monitors, picture->display);
    if (!monitor) monitor = x11::mainMonitor(monitors);
    if (!monitor) return;
    if (window && !(bounds == monitor->bounds)) {
      XDestroyWindow(dpy, window);
      window = 0;
    }
    const bool fresh = window == 0;
    if (fresh) makeWindow(dpy, monitor->bounds);
    paint(dpy, picture->strokes);
    if (fresh) XMapRaised(dpy, window);
    XFlush(dpy);
  }

  void makeWindow(Display* dpy, const Rect& r) {
    bounds = r;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixmap = None;
    const int w = std::max(1, static_cast<int>(r.width)), h = std::max(1, static_cast<int>(r.height));
    window = XCreateWindow(dpy, DefaultRootWindow(dpy), static_cast<int>(r.x), static_cast<int>(r.y), w, h, 0,
                           CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixmap, &a);
    XStoreName(dpy, window, "Tessaly whiteboard");
    // Clicks go through to the windows below; nothing shows until painted.
    XShapeCombineRectangles(dpy, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XShapeCombineRectangles(dpy, window, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  }

  void paint(Display* dpy, const std::vector<OverlayStroke>& strokes) {
    const int w = std::max(1, static_cast<int>(bounds.width)), h = std::max(1, static_cast<int>(bounds.height));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    for (const auto& s : strokes) {
      if (s.points.empty()) continue;
      cairo_new_path(cr);
      cairo_set_line_width(cr, s.width);
      const double x0 = s.points[0].x * w, y0 = s.points[0].y * h;
      cairo_move_to(cr, x0, y0);
      // A single point: a short line, so that the round caps draw a dot.
      if (s.points.size() == 1) cairo_line_to(cr, x0 + 0.1, y0);
      for (size_t i = 1; i < s.points.size(); ++i) cairo_line_to(cr, s.points[i].x * w, s.points[i].y * h);
      cairo_set_source_rgba(cr, ((s.rgb >> 16) & 0xff) / 255.0, ((s.rgb >> 8) & 0xff) / 255.0, (s.rgb & 0xff) / 255.0,
                            std::clamp(s.alpha, 0.0, 1.0));
      cairo_stroke(cr);
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);

    // The shape: the pixels whose opacity beats their dither threshold; their
    // colour without the opacity.
    auto* pixels = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface));
    const int stride = cairo_image_surface_get_stride(surface) / 4;
    const int maskStride = (w + 7) / 8;
    std::vector<char> mask(static_cast<size_t>(maskStride) * h, 0);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint32_t& p = pixels[y * stride + x];
        const uint32_t a = p >> 24;
        if (a * 16 <= static_cast<uint32_t>(bayer[y & 3][x & 3]) * 255 + 127 || a == 0) continue;
        mask[y * maskStride + x / 8] |= static_cast<char>(1 << (x % 8));
        const uint32_t r = std::min(255u, ((p >> 16) & 0xff) * 255 / a);
        const uint32_t g = std::min(255u, ((p >> 8) & 0xff) * 255 / a);
        const uint32_t b = std::min(255u, (p & 0xff) * 255 / a);
        p = 0xff000000 | (r << 16) | (g << 8) | b;
      }
    }
    Pixmap bitmap = XCreateBitmapFromData(dpy, window, mask.data(), w, h);
    XShapeCombineMask(dpy, window, ShapeBounding, 0, 0, bitmap, ShapeSet);
    XFreePixmap(dpy, bitmap);

    Visual* visual = DefaultVisual(dpy, DefaultScreen(dpy));
    XImage* image = XCreateImage(dpy, visual, DefaultDepth(dpy, DefaultScreen(dpy)), ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels), w, h, 32, stride * 4);
    if (image) {
      // The picture becomes the window's background, which the server
      // repaints by itself whenever the window is exposed.
      Pixmap picture = XCreatePixmap(dpy, window, w, h, DefaultDepth(dpy, DefaultScreen(dpy)));
      GC gc = XCreateGC(dpy, picture, 0, nullptr);
      XPutImage(dpy, picture, gc, image, 0, 0, 0, 0, w, h);
      XFreeGC(dpy, gc);
      XSetWindowBackgroundPixmap(dpy, window, picture);
      XFreePixmap(dpy, picture);
      XClearWindow(dpy, window);
      image->data = nullptr;
      XDestroyImage(image);
    }
    cairo_surface_destroy(surface);
  }
};

StrokeOverlayX11::StrokeOverlayX11(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StrokeOverlayX11::~StrokeOverlayX11() {
  impl_->thread->call([this] {
    if (impl_->window && !impl_->thread->connection().lost()) {
      XDestroyWindow(impl_->thread->display(), impl_->window);
      XSync(impl_->thread->display(), False);
    }
    impl_->window = 0;
  });
}

std::shared_ptr<StrokeOverlayX11> StrokeOverlayX11::open(const std::optional<std::string>& display) {
  auto impl = std::make_unique<Impl>();
  impl->thread = x11::EventThread::start(display, nullptr);
  if (!impl->thread) return nullptr;
  bool shape = false;
  impl->thread->call([&] {
    int event = 0, error = 0;
    shape = XShapeQueryExtension(impl->thread->display(), &event, &error) == True;
  });
  if (!shape) return nullptr;
  return std::shared_ptr<StrokeOverlayX11>(new StrokeOverlayX11(std::move(impl)));
}

void StrokeOverlayX11::show(uint32_t display, std::vector<OverlayStroke> strokes) {
  impl_->ask({true, display, std::move(strokes)});
}

void StrokeOverlayX11::hide() { impl_->ask({false, 0, {}}); }

unsigned long StrokeOverlayX11::window() {
  unsigned long w = 0;
  impl_->thread->call([&] {
    if (!impl_->thread->connection().lost()) XSync(impl_->thread->display(), False);
    w = impl_->window;
  });
  return w;
}

}  // namespace tessaly
