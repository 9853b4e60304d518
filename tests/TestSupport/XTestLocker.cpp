#include "TestSupport/XTestLocker.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly::test {

namespace {

Display* dpyOf(void* p) { return static_cast<Display*>(p); }

char32_t characterOf(KeySym keysym) {
  if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) return static_cast<char32_t>(keysym);
  if (keysym >= 0x1000100 && keysym <= 0x110ffff) return static_cast<char32_t>(keysym - 0x1000000);
  return 0;
}

}  // namespace

XTestLocker::XTestLocker(const std::string& display, std::string password, std::function<void()> unlock)
    : password_(UnicodeText::scalars(password)), unlock_(std::move(unlock)) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return;
  display_ = dpy;
  const int screen = DefaultScreen(dpy);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = BlackPixel(dpy, screen);
  a.event_mask = KeyPressMask | StructureNotifyMask;
  Window w = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen),
                           0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(dpy, w);
  XEvent event;
  do {
    XNextEvent(dpy, &event);
  } while (event.type != MapNotify);
  window_ = w;
  // A locker has read its keymap long before anyone types; Xlib reads it at
  // the first lookup.
  XKeyEvent probe{};
  probe.type = KeyPress;
  probe.display = dpy;
  probe.keycode = XKeysymToKeycode(dpy, XK_a);
  char scratch[8];
  KeySym ignored = NoSymbol;
  XLookupString(&probe, scratch, sizeof scratch, &ignored, nullptr);
  grabbed_ = XGrabKeyboard(dpy, w, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
  XSync(dpy, False);
  if (pipe(wake_) != 0) return;
  thread_ = std::thread([this] { run(); });
}

XTestLocker::~XTestLocker() {
  if (thread_.joinable()) {
    (void)!write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int fd : wake_)
    if (fd >= 0) close(fd);
  if (display_) XCloseDisplay(dpyOf(display_));
}

void XTestLocker::run() {
  Display* dpy = dpyOf(display_);
  std::u32string typed;
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
      if (e.type != KeyPress) continue;
      char buffer[8];
      KeySym keysym = NoSymbol;
      XLookupString(&e.xkey, buffer, sizeof buffer, &keysym, nullptr);
      if (keysym == XK_Return) {
        const bool right = typed == password_;
        if (right && unlock_) unlock_();
        std::lock_guard guard(lock_);
        entered_.push_back(UnicodeText::utf8(typed));
        typed.clear();
        changed_.notify_all();
      } else if (char32_t c = characterOf(keysym)) {
        typed += c;
      }
    }
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    poll(fds, 2, -1);
    if (fds[1].revents & POLLIN) return;
  }
}

std::vector<std::string> XTestLocker::waitForReturns(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  changed_.wait_for(guard, timeout, [&] { return entered_.size() >= count; });
  return entered_;
}

}  // namespace tessaly::test
