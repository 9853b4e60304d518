#include "TestSupport/XScreenPainter.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tessaly::test {

XScreenPainter::XScreenPainter(const std::string& display) { dpy_ = XOpenDisplay(display.c_str()); }

XScreenPainter::~XScreenPainter() {
  if (dpy_) XCloseDisplay(dpy_);
}

void XScreenPainter::fill(int x, int y, int width, int height, uint32_t rgb) {
  Window root = DefaultRootWindow(dpy_);
  GC gc = XCreateGC(dpy_, root, 0, nullptr);
  XSetForeground(dpy_, gc, rgb);
  XSetSubwindowMode(dpy_, gc, IncludeInferiors);
  XFillRectangle(dpy_, root, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(dpy_, gc);
  XSync(dpy_, False);
}

void XScreenPainter::movePointer(int x, int y) {
  XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
  XSync(dpy_, False);
}

void XScreenPainter::setSolidCursor(int size, uint16_t red, uint16_t green, uint16_t blue) {
  Window root = DefaultRootWindow(dpy_);
  Pixmap bits = XCreatePixmap(dpy_, root, static_cast<unsigned>(size), static_cast<unsigned>(size), 1);
  GC gc = XCreateGC(dpy_, bits, 0, nullptr);
  XSetForeground(dpy_, gc, 1);
  XFillRectangle(dpy_, bits, gc, 0, 0, static_cast<unsigned>(size), static_cast<unsigned>(size));
  XFreeGC(dpy_, gc);
  XColor fg{}, bg{};
  fg.red = red;
  fg.green = green;
  fg.blue = blue;
  fg.flags = DoRed | DoGreen | DoBlue;
  bg.flags = DoRed | DoGreen | DoBlue;
  Cursor cursor = XCreatePixmapCursor(dpy_, bits, bits, &fg, &bg, 0, 0);
  XDefineCursor(dpy_, root, cursor);
  XFreePixmap(dpy_, bits);
  XFreeCursor(dpy_, cursor);
  XSync(dpy_, False);
}

}  // namespace tessaly::test
