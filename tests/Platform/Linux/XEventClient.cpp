#include "XEventClient.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <vector>

namespace tessaly::test {

namespace {

Display* dpyOf(void* p) { return static_cast<Display*>(p); }

std::string stateText(unsigned state) {
  static const std::pair<unsigned, const char*> names[] = {
      {ShiftMask, "shift"},     {ControlMask, "control"}, {Mod1Mask, "alt"},         {Mod4Mask, "super"},
      {Button1Mask, "button1"}, {Button2Mask, "button2"}, {Button3Mask, "button3"},
  };
  std::string text;
  for (auto [mask, name] : names) {
    if (state & mask) text += text.empty() ? name : std::string(" ") + name;
  }
  return text.empty() ? "" : " [" + text + "]";
}

std::string at(int x, int y) { return std::to_string(x) + "," + std::to_string(y); }

}  // namespace

XEventClient::XEventClient(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return;
  display_ = dpy;
  int screen = DefaultScreen(dpy);
  Window root = RootWindow(dpy, screen);
  Window w = XCreateSimpleWindow(dpy, root, 0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen), 0, 0, 0);
  XSelectInput(dpy, w,
               KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                   StructureNotifyMask);
  XMapWindow(dpy, w);
  XEvent event;
  do {
    XNextEvent(dpy, &event);
  } while (event.type != MapNotify);
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  XSync(dpy, False);
  window_ = w;
}

XEventClient::~XEventClient() {
  if (display_) XCloseDisplay(dpyOf(display_));
}

std::optional<std::string> XEventClient::next(std::chrono::milliseconds timeout) {
  Display* dpy = dpyOf(display_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      switch (e.type) {
        case MappingNotify:
          XRefreshKeyboardMapping(&e.xmapping);
          break;
        case MotionNotify:
          return "move " + at(e.xmotion.x_root, e.xmotion.y_root) + stateText(e.xmotion.state);
        case ButtonPress:
        case ButtonRelease:
          return std::string(e.type == ButtonPress ? "press " : "release ") + std::to_string(e.xbutton.button) +
                 " at " + at(e.xbutton.x_root, e.xbutton.y_root) + stateText(e.xbutton.state);
        case KeyPress:
        case KeyRelease: {
          lastKeycode_ = e.xkey.keycode;
          char buffer[32];
          KeySym keysym = NoSymbol;
          int length = XLookupString(&e.xkey, buffer, sizeof buffer, &keysym, nullptr);
          lastKeysym_ = keysym;
          // XLookupString gives ISO Latin-1.
          lastText_.clear();
          for (int i = 0; i < length; ++i) {
            auto c = static_cast<unsigned char>(buffer[i]);
            if (c < 0x80) {
              lastText_ += static_cast<char>(c);
            } else {
              lastText_ += static_cast<char>(0xC0 | (c >> 6));
              lastText_ += static_cast<char>(0x80 | (c & 0x3F));
            }
          }
          const char* name = keysym == NoSymbol ? nullptr : XKeysymToString(keysym);
          return std::string(e.type == KeyPress ? "key-down " : "key-up ") + (name ? name : "NoSymbol") +
                 stateText(e.xkey.state);
        }
        default:
          break;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

void XEventClient::fill(int x, int y, int width, int height, unsigned long rgb) {
  Display* dpy = dpyOf(display_);
  // A child window with that background: it selects no input, so its events
  // go on to this client's window.
  Window child = XCreateSimpleWindow(dpy, window_, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                     0, 0, rgb);
  XMapWindow(dpy, child);
  XSync(dpy, False);
}

std::string XEventClient::symbolsOf(unsigned keycode) {
  Display* dpy = dpyOf(display_);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(keycode), 1, &per);
  std::string text;
  for (int i = 0; syms && i < per; ++i) {
    if (syms[i] == NoSymbol) continue;
    const char* name = XKeysymToString(syms[i]);
    if (!text.empty()) text += ",";
    text += name ? name : "?";
  }
  if (syms) XFree(syms);
  return text;
}

std::vector<unsigned> XEventClient::keysDown() {
  char keys[32] = {};
  XQueryKeymap(dpyOf(display_), keys);
  std::vector<unsigned> down;
  for (unsigned kc = 0; kc < 256; ++kc) {
    if ((keys[kc / 8] >> (kc % 8)) & 1) down.push_back(kc);
  }
  return down;
}

std::vector<unsigned> XEventClient::buttonsDown() {
  Display* dpy = dpyOf(display_);
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
  std::vector<unsigned> down;
  const unsigned masks[] = {Button1Mask, Button2Mask, Button3Mask, Button4Mask, Button5Mask};
  for (unsigned b = 1; b <= 5; ++b) {
    if (mask & masks[b - 1]) down.push_back(b);
  }
  return down;
}

void XEventClient::setSymbol(unsigned keycode, unsigned long keysym) {
  Display* dpy = dpyOf(display_);
  KeySym sym = keysym;
  XChangeKeyboardMapping(dpy, static_cast<int>(keycode), 1, &sym, 1);
  XSync(dpy, False);
}

}  // namespace tessaly::test
