#include "TessalyLinux/ScreenCoverX11.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <cairo/cairo.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "TessalyCore/Platform/BlackScreenFilter.h"
#include "TessalyCore/Platform/ModifierMask.h"
#include "TessalyLinux/WindowComposerX11.h"
#include "TessalyLinux/XEventThread.h"

namespace tessaly {

namespace {

// The note: grey on black, 13 pixels, its bottom 24 pixels above the
// cover's bottom edge.
constexpr double noteGrey = 0.35;
constexpr double noteSize = 13;
constexpr int noteBottom = 24;

static_assert(BlackScreenFilter::escapeKey == KEY_B);

// The displays to cover among `displays`: all of them without `only`, or
// those equal to it, or all when none is.
std::vector<uint32_t> coverTargets(const std::vector<uint32_t>& displays, std::optional<uint32_t> only) {
  if (!only || std::find(displays.begin(), displays.end(), *only) == displays.end()) return displays;
  return {*only};
}

}  // namespace

struct ScreenCoverX11::Impl {
  std::mutex lock;  // guards `events` and `ids`
  Events events;
  std::vector<uint32_t> ids;

  // On the thread only.
  int xiOpcode = 0;
  bool on = false;
  std::optional<uint32_t> only;
  std::vector<Window> covers;
  std::vector<Rect> covered;  // the covers' places, in order
  std::set<int> grabbed;
  std::map<int, ModifierMask::Bits> held;  // modifiers held per grabbed keyboard
  std::map<KeyCode, ModifierMask::Bits> modifierKeys;
  KeyCode bKey = 0;  // the X keycode of the B key
  bool raisePosted = false;
  bool composite = false;  // the server can redirect windows
  std::unique_ptr<x11::EventThread> thread;  // last: goes first

  Display* dpy() { return thread->display(); }
  bool lost() { return thread->connection().lost(); }

  // ---- devices ----

  // The slaves to grab: all but the core pair's XTEST devices.
  std::vector<int> slavesToGrab() {
    std::vector<int> out;
    int n = 0;
    XIDeviceInfo* devices = XIQueryDevice(dpy(), XIAllDevices, &n);
    if (!devices) return out;
    std::set<int> coreMasters;
    for (int i = 0; i < n; ++i) {
      const auto& d = devices[i];
      if ((d.use == XIMasterPointer || d.use == XIMasterKeyboard) && d.name &&
          std::strncmp(d.name, "Virtual core", 12) == 0)
        coreMasters.insert(d.deviceid);
    }
    for (int i = 0; i < n; ++i) {
      const auto& d = devices[i];
      if (d.use != XISlavePointer && d.use != XISlaveKeyboard && d.use != XIFloatingSlave) continue;
      if (coreMasters.count(d.attachment) && isXTest(d.deviceid)) continue;
      out.push_back(d.deviceid);
    }
    XIFreeDeviceInfo(devices);
    return out;
  }

  bool isXTest(int device) {
    Atom property = XInternAtom(dpy(), "XTEST Device", True);
    if (property == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool xtest = false;
    if (XIGetProperty(dpy(), device, property, 0, 1, False, AnyPropertyType, &type, &format, &count, &after,
                      &data) == Success &&
        data && count > 0 && format == 8) {
      xtest = data[0] != 0;
    }
    if (data) XFree(data);
    return xtest;
  }

  bool grab(int device) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int e : {XI_KeyPress, XI_KeyRelease, XI_ButtonPress, XI_ButtonRelease, XI_Motion}) XISetMask(bits, e);
    XIEventMask mask{device, static_cast<int>(sizeof bits), bits};
    const Status s = XIGrabDevice(dpy(), device, DefaultRootWindow(dpy()), CurrentTime, None, XIGrabModeAsync,
                                  XIGrabModeAsync, False, &mask);
    if (s != GrabSuccess) return false;
    grabbed.insert(device);
    return true;
  }

  void ungrabAll() {
    for (int device : grabbed) XIUngrabDevice(dpy(), device, CurrentTime);
    grabbed.clear();
    held.clear();
  }

  void watchHierarchy(bool watch) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (watch) XISetMask(bits, XI_HierarchyChanged);
    XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(dpy(), DefaultRootWindow(dpy()), &mask, 1);
  }

  void learnKeys() {
    modifierKeys.clear();
    bKey = 0;
    int min = 0, max = 0;
    XDisplayKeycodes(dpy(), &min, &max);
    for (int kc = min; kc <= max; ++kc) {
      const KeySym sym = XkbKeycodeToKeysym(dpy(), static_cast<KeyCode>(kc), 0, 0);
      ModifierMask::Bits flag = 0;
      switch (sym) {
        case XK_Control_L: case XK_Control_R: flag = ModifierMask::control; break;
        case XK_Alt_L: case XK_Alt_R: case XK_Meta_L: case XK_Meta_R: flag = ModifierMask::alt; break;
        case XK_Super_L: case XK_Super_R: case XK_Hyper_L: case XK_Hyper_R: flag = ModifierMask::super; break;
        case XK_Shift_L: case XK_Shift_R: flag = ModifierMask::shift; break;
        default: break;
      }
      if (flag) modifierKeys[static_cast<KeyCode>(kc)] = flag;
    }
    // The B key by its place on the keyboard (XKB name AB05).
    if (XkbDescPtr xkb = XkbGetMap(dpy(), 0, XkbUseCoreKbd)) {
      if (XkbGetNames(dpy(), XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys) {
        for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
          if (std::strncmp(xkb->names->keys[kc].name, "AB05", XkbKeyNameLength) == 0) bKey = static_cast<KeyCode>(kc);
        }
      }
      XkbFreeKeyboard(xkb, 0, True);
    }
    if (bKey == 0) bKey = XKeysymToKeycode(dpy(), XK_b);
  }

  // ---- covers ----

  // The places of the monitors to cover, in order.
  std::vector<Rect> places() {
    auto monitors = x11::listMonitors(thread->connection());
    std::vector<uint32_t> all;
    for (const auto& m : monitors) all.push_back(m.id);
    std::vector<uint32_t> targets = coverTargets(all, only);
    std::vector<Rect> out;
    for (const auto& m : monitors)
      if (std::find(targets.begin(), targets.end(), m.id) != targets.end()) out.push_back(m.bounds);
    return out;
  }

  void showCovers() {
    for (Window w : covers) XDestroyWindow(dpy(), w);
    covers.clear();
    covered = places();
    for (const auto& r : covered) covers.push_back(makeCover(r));
    for (Window w : covers) XMapRaised(dpy(), w);
    XSync(dpy(), False);
    std::lock_guard guard(lock);
    ids.assign(covers.begin(), covers.end());
  }

  Window makeCover(const Rect& r) {
    const int screen = DefaultScreen(dpy());
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(dpy(), screen);
    const int w = std::max(1, static_cast<int>(r.width)), h = std::max(1, static_cast<int>(r.height));
    Window cover = XCreateWindow(dpy(), DefaultRootWindow(dpy()), static_cast<int>(r.x), static_cast<int>(r.y), w, h,
                                 0, CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XStoreName(dpy(), cover, "Tessaly black screen");
    // Left out of the host's own pictures, which show what lies beneath.
    const long one = 1;
    XChangeProperty(dpy(), cover, XInternAtom(dpy(), x11::WindowComposer::excludedProperty, False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&one), 1);
    addNote(cover, w, h);
    return cover;
  }

  // The note as a child window whose background is its drawn text.
  void addNote(Window cover, int coverWidth, int coverHeight) {
    cairo_surface_t* probe = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t* cr = cairo_create(probe);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, noteSize);
    cairo_text_extents_t text{};
    cairo_font_extents_t font{};
    cairo_text_extents(cr, note, &text);
    cairo_font_extents(cr, &font);
    cairo_destroy(cr);
    cairo_surface_destroy(probe);
    const int w = std::max(1, static_cast<int>(std::ceil(text.x_advance)));
    const int h = std::max(1, static_cast<int>(std::ceil(font.ascent + font.descent)));
    if (w >= coverWidth || h + noteBottom >= coverHeight) return;

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, noteSize);
    cairo_set_source_rgb(cr, noteGrey, noteGrey, noteGrey);
    cairo_move_to(cr, 0, font.ascent);
    cairo_show_text(cr, note);
    cairo_destroy(cr);
    cairo_surface_flush(surface);

    const int screen = DefaultScreen(dpy());
    XImage* image = XCreateImage(dpy(), DefaultVisual(dpy(), screen), DefaultDepth(dpy(), screen), ZPixmap, 0,
                                 reinterpret_cast<char*>(cairo_image_surface_get_data(surface)), w, h, 32,
                                 cairo_image_surface_get_stride(surface));
    if (image) {
      Pixmap picture = XCreatePixmap(dpy(), cover, w, h, DefaultDepth(dpy(), screen));
      GC gc = XCreateGC(dpy(), picture, 0, nullptr);
      XPutImage(dpy(), picture, gc, image, 0, 0, 0, 0, w, h);
      XFreeGC(dpy(), gc);
      XSetWindowAttributes a{};
      a.background_pixmap = picture;
      Window label = XCreateWindow(dpy(), cover, (coverWidth - w) / 2, coverHeight - noteBottom - h, w, h, 0,
                                   CopyFromParent, InputOutput, CopyFromParent, CWBackPixmap, &a);
      XFreePixmap(dpy(), picture);
      XMapWindow(dpy(), label);
      image->data = nullptr;
      XDestroyImage(image);
    }
    cairo_surface_destroy(surface);
  }

  void hideCovers() {
    for (Window w : covers) XDestroyWindow(dpy(), w);
    covers.clear();
    covered.clear();
    std::lock_guard guard(lock);
    ids.clear();
  }

  // ---- on and off (thread) ----

  bool start(std::optional<uint32_t> display) {
    if (on) return true;
    if (lost()) return false;
    only = display;
    learnKeys();
    watchHierarchy(true);
    for (int device : slavesToGrab()) {
      if (!grab(device)) {
        ungrabAll();
        watchHierarchy(false);
        XSync(dpy(), False);
        return false;
      }
    }
    // Windows mapped or restacked above the covers; the root's own
    // ConfigureNotify, which RandR also sends when monitors are defined or
    // removed; and the CRTC and output changes.
    XSelectInput(dpy(), DefaultRootWindow(dpy()), SubstructureNotifyMask | StructureNotifyMask);
    if (thread->connection().hasRandr())
      XRRSelectInput(dpy(), DefaultRootWindow(dpy()),
                     RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    // The windows keep their whole content while covered, for the capture
    // to compose the picture from.
    if (composite) XCompositeRedirectSubwindows(dpy(), DefaultRootWindow(dpy()), CompositeRedirectAutomatic);
    on = true;
    showCovers();
    return true;
  }

  void stop() {
    if (!on || lost()) {
      on = false;
      return;
    }
    on = false;
    ungrabAll();
    watchHierarchy(false);
    XSelectInput(dpy(), DefaultRootWindow(dpy()), NoEventMask);
    if (thread->connection().hasRandr()) XRRSelectInput(dpy(), DefaultRootWindow(dpy()), 0);
    hideCovers();
    if (composite) XCompositeUnredirectSubwindows(dpy(), DefaultRootWindow(dpy()), CompositeRedirectAutomatic);
    XSync(dpy(), False);
  }

  Events currentEvents() {
    std::lock_guard guard(lock);
    return events;
  }

  // ---- events (thread) ----

  void onEvent(XEvent& event) {
    if (!on) return;
    if (event.type == GenericEvent && event.xcookie.extension == xiOpcode) {
      if (!XGetEventData(dpy(), &event.xcookie)) return;
      onInput(event.xcookie.evtype, event.xcookie.data);
      XFreeEventData(dpy(), &event.xcookie);
      return;
    }
    const auto& c = thread->connection();
    const Window root = DefaultRootWindow(dpy());
    const bool rootChanged = event.type == ConfigureNotify && event.xconfigure.window == root;
    const bool randr = c.hasRandr() && (event.type == c.randrEventBase() + RRScreenChangeNotify ||
                                        event.type == c.randrEventBase() + RRNotify);
    if (rootChanged || randr) {
      if (rootChanged || event.type == c.randrEventBase() + RRScreenChangeNotify) XRRUpdateConfiguration(&event);
      // Rebuilt only when the places to cover changed.
      if (places() == covered) return;
      showCovers();
      if (auto changed = currentEvents().windowsChanged) changed();
      return;
    }
    Window above = 0;
    if (event.type == MapNotify) above = event.xmap.window;
    if (event.type == ConfigureNotify) above = event.xconfigure.window;
    if (above && std::find(covers.begin(), covers.end(), above) == covers.end() && !raisePosted) {
      // Once for all the changes read together.
      raisePosted = true;
      thread->post([this] {
        raisePosted = false;
        if (!on || lost()) return;
        for (Window w : covers) XRaiseWindow(dpy(), w);
      });
    }
  }

  void onInput(int type, void* data) {
    if (type == XI_HierarchyChanged) {
      auto* h = static_cast<XIHierarchyEvent*>(data);
      bool added = false;
      for (int i = 0; i < h->num_info; ++i)
        added = added || (h->info[i].flags & (XISlaveAdded | XISlaveAttached | XIDeviceEnabled));
      if (!added) return;
      for (int device : slavesToGrab())
        if (!grabbed.count(device)) grab(device);
      return;
    }
    if (type != XI_KeyPress && type != XI_KeyRelease) return;
    auto* d = static_cast<XIDeviceEvent*>(data);
    if (!grabbed.count(d->deviceid)) return;
    const auto kc = static_cast<KeyCode>(d->detail);
    if (auto m = modifierKeys.find(kc); m != modifierKeys.end()) {
      // Both keys of a kind may be down; the flag goes with the last.
      if (type == XI_KeyPress)
        held[d->deviceid] |= m->second;
      else
        held[d->deviceid] &= ~m->second;
      return;
    }
    // Only the B key matters to the filter; every other key reads as none.
    const uint16_t key = kc == bKey ? KEY_B : 0;
    const auto verdict = BlackScreenFilter::verdict(0, type == XI_KeyPress ? InputEventType::keyDown : InputEventType::keyUp,
                                                    key, held[d->deviceid]);
    if (verdict != BlackScreenFilter::Verdict::escape) return;
    stop();
    if (auto escaped = currentEvents().escaped) escaped();
  }
};

ScreenCoverX11::ScreenCoverX11(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ScreenCoverX11::~ScreenCoverX11() {
  impl_->thread->call([impl = impl_.get()] { impl->stop(); });
}

std::shared_ptr<ScreenCoverX11> ScreenCoverX11::open(const std::optional<std::string>& display) {
  auto impl = std::make_shared<Impl>();
  Impl* raw = impl.get();
  impl->thread = x11::EventThread::start(display, [raw](XEvent& event) { raw->onEvent(event); });
  if (!impl->thread) return nullptr;
  bool usable = false;
  impl->thread->call([&] {
    int event = 0, error = 0, major = 2, minor = 2;
    usable = XQueryExtension(raw->dpy(), "XInputExtension", &raw->xiOpcode, &event, &error) &&
             XIQueryVersion(raw->dpy(), &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 2));
    int cm = 0, cn = 2;
    raw->composite = XCompositeQueryExtension(raw->dpy(), &event, &error) && XCompositeQueryVersion(raw->dpy(), &cm, &cn) &&
                     (cm > 0 || cn >= 2);
  });
  if (!usable) return nullptr;
  return std::shared_ptr<ScreenCoverX11>(new ScreenCoverX11(std::move(impl)));
}

void ScreenCoverX11::setEvents(Events events) {
  std::lock_guard guard(impl_->lock);
  impl_->events = std::move(events);
}

bool ScreenCoverX11::start(std::optional<uint32_t> only) {
  bool started = false;
  impl_->thread->call([&] { started = impl_->start(only); });
  return started;
}

void ScreenCoverX11::stop() {
  impl_->thread->call([&] { impl_->stop(); });
}

std::vector<uint32_t> ScreenCoverX11::windowIDs() {
  std::lock_guard guard(impl_->lock);
  return impl_->ids;
}

}  // namespace tessaly
