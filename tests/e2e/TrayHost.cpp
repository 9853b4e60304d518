#include "TrayHost.h"

#include <X11/Xlib.h>

namespace tessaly::test {

TrayHost::TrayHost(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return;
  display_ = dpy;
  Window root = DefaultRootWindow(dpy);
  Atom selection = XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False);
  opcode_ = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
  Window w = XCreateSimpleWindow(dpy, root, -10, -10, 1, 1, 0, 0, 0);
  XSetSelectionOwner(dpy, selection, w, CurrentTime);
  if (XGetSelectionOwner(dpy, selection) != w) return;
  window_ = w;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = root;
  e.xclient.message_type = XInternAtom(dpy, "MANAGER", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = static_cast<long>(selection);
  e.xclient.data.l[2] = static_cast<long>(w);
  XSendEvent(dpy, root, False, StructureNotifyMask, &e);
  XFlush(dpy);
}

TrayHost::~TrayHost() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

int TrayHost::docked() {
  auto* dpy = static_cast<Display*>(display_);
  if (!dpy) return docked_;
  while (XPending(dpy) > 0) {
    XEvent e;
    XNextEvent(dpy, &e);
    // SYSTEM_TRAY_REQUEST_DOCK is opcode 0.
    if (e.type == ClientMessage && e.xclient.message_type == opcode_ && e.xclient.data.l[1] == 0) ++docked_;
  }
  return docked_;
}

}  // namespace tessaly::test
