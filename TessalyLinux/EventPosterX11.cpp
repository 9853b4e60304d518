#include "TessalyLinux/EventPosterX11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "TessalyLinux/ConnectionX11.h"
#include "TessalyLinux/KeyTableX11.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

namespace {

// A connection that survives the server going away.
std::unique_ptr<x11::Connection> openDisplay(const std::string& name) {
  return x11::Connection::open(name.empty() ? std::nullopt : std::optional<std::string>(name));
}

bool hasXTest(Display* dpy) {
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(dpy, &event, &error, &major, &minor) == True;
}

}  // namespace

struct EventPosterX11::Impl {
  std::unique_ptr<x11::Connection> connection;
  Display* dpy = nullptr;
  int screen = 0;
  bool lostReported = false;
  bool keyNamesStale = true;
  std::unordered_map<std::string, KeyCode> keysByName;  // XKB key names and aliases
  // Spare keycodes bound to keysyms the keymap lacks, least recently used
  // first. They stay bound while this poster lives, so that a client
  // reading a release after the binding went would not find the key
  // without a symbol, and so that typing the same symbol again does not
  // change the keymap again.
  std::vector<std::pair<KeySym, KeyCode>> spares;
  int wheelRest[2] = {0, 0};  // vertical, horizontal: pixels not yet turned into steps

  ~Impl() {
    if (!dpy || connection->lost()) return;
    for (const auto& [keysym, kc] : spares) setSymbol(kc, NoSymbol);
    XSync(dpy, False);
  }

  // True once the server went away; says so in the log the first time.
  bool lost() {
    if (!connection->lost()) return false;
    if (!lostReported) Log::error("input: the X server connection was lost; no more input is posted");
    lostReported = true;
    return true;
  }

  // Reads what arrived on the connection: keyboard mapping changes (ours
  // and others') keep Xlib's keysym lookup and the key names current.
  void drainEvents() {
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        if (event.xmapping.request == MappingKeyboard) keyNamesStale = true;
      }
    }
  }

  void loadKeyNames() {
    keyNamesStale = false;
    keysByName.clear();
    XkbDescPtr xkb = XkbGetMap(dpy, 0, XkbUseCoreKbd);
    if (!xkb) return;
    if (XkbGetNames(dpy, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == Success && xkb->names && xkb->names->keys) {
      for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
        const char* name = xkb->names->keys[kc].name;
        std::string text(name, strnlen(name, XkbKeyNameLength));
        if (!text.empty()) keysByName.emplace(text, static_cast<KeyCode>(kc));
      }
      for (int i = 0; xkb->names->key_aliases && i < xkb->names->num_key_aliases; ++i) {
        const XkbKeyAliasRec& alias = xkb->names->key_aliases[i];
        auto real = keysByName.find(std::string(alias.real, strnlen(alias.real, XkbKeyNameLength)));
        if (real != keysByName.end()) {
          keysByName.emplace(std::string(alias.alias, strnlen(alias.alias, XkbKeyNameLength)), real->second);
        }
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
  }

  // With `bothLevels` the keysym goes on the shifted level as well, so that
  // a letter alone on a key is not read as the lower case of a pair.
  void setSymbol(KeyCode kc, KeySym keysym, bool bothLevels = false) {
    KeySym levels[2] = {keysym, keysym};
    XChangeKeyboardMapping(dpy, kc, bothLevels ? 2 : 1, levels, 1);
  }

  // Whether the server has `kc` down (from any device).
  bool isDown(KeyCode kc) {
    char keys[32] = {};
    XQueryKeymap(dpy, keys);
    return (keys[kc / 8] >> (kc % 8)) & 1;
  }

  // A keycode that gives `keysym`: one bound before, else a keycode without
  // any symbol, else the least recently used binding whose key is up.
  KeyCode bindSpare(KeySym keysym, bool bothLevels = false) {
    for (auto it = spares.begin(); it != spares.end(); ++it) {
      if (it->first == keysym) {
        auto entry = *it;
        spares.erase(it);
        spares.push_back(entry);
        return entry.second;
      }
    }
    KeyCode spare = 0;
    int min = 0, max = 0;
    XDisplayKeycodes(dpy, &min, &max);
    int perKeycode = 0;
    if (KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &perKeycode)) {
      // From the top: the highest keycodes are the least likely to be wanted.
      for (int kc = max; kc >= min && spare == 0; --kc) {
        bool empty = true;
        for (int i = 0; i < perKeycode; ++i) {
          if (syms[(kc - min) * perKeycode + i] != NoSymbol) empty = false;
        }
        if (empty) spare = static_cast<KeyCode>(kc);
      }
      XFree(syms);
    }
    if (spare == 0) {
      auto reusable = std::find_if(spares.begin(), spares.end(), [&](const auto& e) { return !isDown(e.second); });
      if (reusable == spares.end()) return 0;
      spare = reusable->second;
      spares.erase(reusable);
    }
    setSymbol(spare, keysym, bothLevels);
    XSync(dpy, False);
    spares.emplace_back(keysym, spare);
    return spare;
  }

  bool hasSymbols(KeyCode kc) {
    int perKeycode = 0;
    KeySym* syms = XGetKeyboardMapping(dpy, kc, 1, &perKeycode);
    if (!syms) return false;
    bool any = false;
    for (int i = 0; i < perKeycode; ++i) any = any || syms[i] != NoSymbol;
    XFree(syms);
    return any;
  }

  // The keycode for the viewer's key: its physical key when the keymap
  // names it and the layout gives it any symbol, else a key giving its
  // keysym, else (with `mayBind`) a spare keycode bound to that keysym.
  std::optional<DesktopKey> keyFor(std::string_view code, bool mayBind) {
    if (lost()) return std::nullopt;
    drainEvents();
    auto entry = KeyTableX11::find(code);
    if (!entry) return std::nullopt;
    if (keyNamesStale) loadKeyNames();
    auto named = keysByName.find(std::string(entry->xkbName));
    if (named != keysByName.end() && hasSymbols(named->second)) return named->second;
    if (KeyCode kc = XKeysymToKeycode(dpy, entry->keysym)) return kc;
    if (!mayBind) return std::nullopt;
    if (KeyCode kc = bindSpare(entry->keysym)) return kc;
    return std::nullopt;
  }

  // The keysym of a Unicode scalar: Latin-1 characters have their own
  // keysyms of the same number, every other one the Unicode keysym.
  static KeySym keysymOf(char32_t scalar) {
    if ((scalar >= 0x20 && scalar <= 0x7e) || (scalar >= 0xa0 && scalar <= 0xff)) return scalar;
    return 0x01000000 | static_cast<KeySym>(scalar);
  }

  // A keycode whose first level gives `scalar` in the current group, so
  // that no modifier is needed; else a spare keycode bound to it.
  KeyCode keyForCharacter(char32_t scalar) {
    if (scalar == 0 || scalar > 0x10ffff) return 0;
    const KeySym keysym = keysymOf(scalar);
    if (KeyCode kc = XKeysymToKeycode(dpy, keysym)) {
      XkbStateRec state{};
      XkbGetState(dpy, XkbUseCoreKbd, &state);
      if (XkbKeycodeToKeysym(dpy, kc, state.group, 0) == keysym) return kc;
    }
    return bindSpare(keysym, true);
  }

  // Display points are root-window pixels; a fraction of a point stays on
  // the pixel it falls in.
  static std::pair<int, int> pixel(Point p) {
    double x = std::isfinite(p.x) ? std::clamp(std::floor(p.x), -1e6, 1e6) : 0;
    double y = std::isfinite(p.y) ? std::clamp(std::floor(p.y), -1e6, 1e6) : 0;
    return {static_cast<int>(x), static_cast<int>(y)};
  }

  void moveTo(Point p) {
    auto [x, y] = pixel(p);
    XTestFakeMotionEvent(dpy, screen, x, y, CurrentTime);
  }

  // Buttons act where the pointer is: it is moved there first unless it is
  // there already (a move on the spot would still report a motion).
  void bringPointerTo(Point p) {
    auto [x, y] = pixel(p);
    Window rootReturn = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    if (XQueryPointer(dpy, RootWindow(dpy, screen), &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask) &&
        rootX == x && rootY == y) {
      return;
    }
    XTestFakeMotionEvent(dpy, screen, x, y, CurrentTime);
  }

  bool button(const InputEvent& e, bool down) {
    unsigned button = 0;
    switch (e.mouseButton) {
      case 0: button = Button1; break;
      case 1: button = Button3; break;
      case 2: button = Button2; break;
      default: return false;
    }
    bringPointerTo(e.location);
    XTestFakeButtonEvent(dpy, button, down ? True : False, CurrentTime);
    return true;
  }

  void scrollAxis(int axis, int32_t amount, unsigned positive, unsigned negative) {
    if (amount == 0) return;
    int& rest = wheelRest[axis];
    // A turn of direction starts afresh.
    if ((rest > 0 && amount < 0) || (rest < 0 && amount > 0)) rest = 0;
    rest += amount;
    int steps = rest / pixelsPerWheelStep;
    rest -= steps * pixelsPerWheelStep;
    unsigned button = steps > 0 ? positive : negative;
    for (int i = 0; i < std::abs(steps); ++i) {
      XTestFakeButtonEvent(dpy, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    }
  }

  // Key and flags-changed events act on the keycode they name. A repeat
  // goes out as a release and a press, as X's own key repeat does (the
  // server drops a second press of a key that is down); a held modifier has
  // nothing to repeat.
  bool key(const InputEvent& e) {
    DesktopKey desktopKey = e.desktopKey;
    if (desktopKey == 0 && e.character != 0) desktopKey = keyForCharacter(e.character);
    if (desktopKey < 8 || desktopKey > 255) return false;
    const auto kc = static_cast<KeyCode>(desktopKey);
    if (e.keyDown && e.autorepeat) {
      if (e.type == InputEventType::flagsChanged) return true;
      XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
    }
    XTestFakeKeyEvent(dpy, kc, e.keyDown ? True : False, CurrentTime);
    return true;
  }

  bool post(const InputEvent& e) {
    if (lost()) return false;
    drainEvents();
    bool posted = false;
    switch (e.type) {
      case InputEventType::mouseMoved:
      case InputEventType::leftMouseDragged:
      case InputEventType::rightMouseDragged:
      case InputEventType::otherMouseDragged:
        moveTo(e.location);
        posted = true;
        break;
      case InputEventType::leftMouseDown:
      case InputEventType::rightMouseDown:
      case InputEventType::otherMouseDown:
        posted = button(e, true);
        break;
      case InputEventType::leftMouseUp:
      case InputEventType::rightMouseUp:
      case InputEventType::otherMouseUp:
        posted = button(e, false);
        break;
      case InputEventType::scrollWheel:
        scrollAxis(0, e.wheel1, Button4, Button5);
        scrollAxis(1, e.wheel2, 6, 7);
        posted = true;
        break;
      case InputEventType::keyDown:
      case InputEventType::keyUp:
      case InputEventType::flagsChanged:
        posted = key(e);
        break;
    }
    XFlush(dpy);
    return posted && !lost();
  }
};

EventPosterX11::EventPosterX11(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EventPosterX11::~EventPosterX11() = default;

std::unique_ptr<EventPosterX11> EventPosterX11::open(const std::string& displayName) {
  auto connection = openDisplay(displayName);
  if (!connection) {
    Log::warn("input: cannot open the X display");
    return nullptr;
  }
  Display* dpy = connection->display();
  if (!hasXTest(dpy)) {
    Log::warn("input: the X display has no XTEST extension");
    return nullptr;
  }
  // Synthetic input keeps flowing while another client grabs the server.
  XTestGrabControl(dpy, True);
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  XkbQueryExtension(dpy, &opcode, &event, &error, &major, &minor);
  auto impl = std::make_unique<Impl>();
  impl->connection = std::move(connection);
  impl->dpy = dpy;
  impl->screen = DefaultScreen(dpy);
  return std::unique_ptr<EventPosterX11>(new EventPosterX11(std::move(impl)));
}

bool EventPosterX11::isAvailable(const std::string& displayName) {
  auto connection = openDisplay(displayName);
  return connection && hasXTest(connection->display());
}

std::optional<DesktopKey> EventPosterX11::keyFor(std::string_view code, bool mayBind) {
  return impl_->keyFor(code, mayBind);
}

bool EventPosterX11::post(const InputEvent& event) { return impl_->post(event); }

std::unique_ptr<EventPoster> EventPoster::makeSystem() { return EventPosterX11::open(); }

bool EventPoster::systemAllowsInjection() {
  // A display that has XTEST keeps it; only the positive answer is kept, so
  // the check costs a connection only until it succeeds.
  static std::mutex mutex;
  static std::string confirmed;
  const char* variable = std::getenv("DISPLAY");
  std::string display = variable ? variable : "";
  if (display.empty()) return false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (confirmed == display) return true;
  }
  if (!EventPosterX11::isAvailable(display)) return false;
  std::lock_guard<std::mutex> lock(mutex);
  confirmed = display;
  return true;
}

}  // namespace tessaly
