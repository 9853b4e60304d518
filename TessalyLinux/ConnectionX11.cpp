#include "TessalyLinux/ConnectionX11.h"

#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

namespace tessaly::x11 {

namespace {
// Which Connection owns each open display, and the handlers that were in
// place before the first Connection took Xlib's process-wide ones. Never
// destroyed: Xlib may call the handlers until the process ends.
struct Owners {
  std::mutex lock;
  std::unordered_map<Display*, Connection*> connections;
  XErrorHandler previous = nullptr;
  XIOErrorHandler previousIO = nullptr;
};
Owners& owners() {
  static auto* instance = new Owners();
  return *instance;
}
}  // namespace

void Connection::onLost(Display*, void* self) { static_cast<Connection*>(self)->lost_.store(true); }

int Connection::routeError(Display* dpy, XErrorEvent* event) {
  XErrorHandler next = nullptr;
  {
    auto& o = owners();
    std::lock_guard lock(o.lock);
    auto it = o.connections.find(dpy);
    if (it != o.connections.end()) {
      auto* c = it->second;
      std::lock_guard errorLock(c->errorLock_);
      c->error_ = ErrorRecord{event->error_code, event->request_code, event->minor_code};
      return 0;
    }
    next = o.previous;
  }
  return next ? next(dpy, event) : 0;
}

int Connection::routeIOError(Display* dpy) {
  XIOErrorHandler next = nullptr;
  {
    auto& o = owners();
    std::lock_guard lock(o.lock);
    auto it = o.connections.find(dpy);
    if (it != o.connections.end()) {
      // Returning lets Xlib call the display's exit handler, which keeps
      // the process alive.
      it->second->lost_.store(true);
      return 0;
    }
    next = o.previousIO;
  }
  return next ? next(dpy) : 0;
}

std::unique_ptr<Connection> Connection::open(const std::optional<std::string>& name, std::string* error) {
  Display* dpy = XOpenDisplay(name ? name->c_str() : nullptr);
  if (!dpy) {
    if (error) *error = "cannot open the X display " + (name ? *name : std::string(XDisplayName(nullptr)));
    return nullptr;
  }
  std::unique_ptr<Connection> c(new Connection());
  c->dpy_ = dpy;
  {
    auto& o = owners();
    std::lock_guard lock(o.lock);
    // Taken again at each open, in case someone replaced them since.
    XErrorHandler before = XSetErrorHandler(&Connection::routeError);
    if (before != &Connection::routeError) o.previous = before;
    XIOErrorHandler beforeIO = XSetIOErrorHandler(&Connection::routeIOError);
    if (beforeIO != &Connection::routeIOError) o.previousIO = beforeIO;
    o.connections[dpy] = c.get();
  }
  // Without this Xlib ends the process when the server goes away.
  XSetIOErrorExitHandler(dpy, &Connection::onLost, c.get());
  int major = 0, minor = 0;
  Bool pixmaps = False;
  c->shm_ = XShmQueryVersion(dpy, &major, &minor, &pixmaps) == True;
  int errorBase = 0;
  c->damage_ = XDamageQueryExtension(dpy, &c->damageEventBase_, &errorBase) == True;
  c->fixes_ = XFixesQueryExtension(dpy, &c->fixesEventBase_, &errorBase) == True;
  c->randr_ = XRRQueryExtension(dpy, &c->randrEventBase_, &errorBase) == True;
  if (c->fixes_) {
    int fm = 0, fn = 0;
    XFixesQueryVersion(dpy, &fm, &fn);
  }
  if (c->damage_) {
    int dm = 0, dn = 0;
    XDamageQueryVersion(dpy, &dm, &dn);
  }
  return c;
}

std::optional<std::string> Connection::takeError() {
  std::optional<ErrorRecord> e;
  {
    std::lock_guard lock(errorLock_);
    e.swap(error_);
  }
  if (!e) return std::nullopt;
  char text[256] = {};
  XGetErrorText(dpy_, e->code, text, sizeof text);
  return std::string(text) + " in request " + std::to_string(e->request) + "." + std::to_string(e->minor);
}

Connection::~Connection() {
  if (!dpy_) return;
  if (lost()) {
    // Closing would send requests on the broken connection and then wait
    // for ever on the display's lock; only the socket is let go (the rest
    // of the display is left, once per server that went away).
    close(ConnectionNumber(dpy_));
  } else {
    // Still routed here while closing: closing reads what the server sent.
    XCloseDisplay(dpy_);
  }
  auto& o = owners();
  std::lock_guard lock(o.lock);
  auto it = o.connections.find(dpy_);
  // A display opened meanwhile may have been given the same address.
  if (it != o.connections.end() && it->second == this) o.connections.erase(it);
}

std::vector<Monitor> listMonitors(Connection& c) {
  std::vector<Monitor> out;
  if (c.lost()) return out;
  Display* dpy = c.display();
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (XRRQueryExtension(dpy, &eventBase, &errorBase) && XRRQueryVersion(dpy, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, c.root(), True, &n);
    for (int i = 0; monitors && i < n; ++i) {
      const auto& m = monitors[i];
      if (m.width <= 0 || m.height <= 0) continue;
      Monitor mon;
      mon.id = static_cast<uint32_t>(m.name);
      if (m.name != None) {
        if (char* text = XGetAtomName(dpy, m.name)) {
          mon.name = text;
          XFree(text);
        }
      }
      mon.bounds = Rect{static_cast<double>(m.x), static_cast<double>(m.y), static_cast<double>(m.width),
                        static_cast<double>(m.height)};
      mon.primary = m.primary != 0;
      if (mon.id != 0) out.push_back(std::move(mon));
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  if (out.empty() && !c.lost()) {
    Screen* s = DefaultScreenOfDisplay(dpy);
    Monitor whole;
    whole.id = 1;
    whole.bounds = Rect{0, 0, static_cast<double>(WidthOfScreen(s)), static_cast<double>(HeightOfScreen(s))};
    whole.primary = true;
    out.push_back(whole);
  }
  return out;
}

const Monitor* mainMonitor(const std::vector<Monitor>& monitors) {
  for (const auto& m : monitors)
    if (m.primary) return &m;
  return monitors.empty() ? nullptr : &monitors.front();
}

const Monitor* findMonitor(const std::vector<Monitor>& monitors, uint32_t id) {
  for (const auto& m : monitors)
    if (m.id == id) return &m;
  return nullptr;
}

std::unique_ptr<ShmImage> ShmImage::create(Connection& c, int width, int height, std::string* error) {
  auto fail = [&](const char* why) -> std::unique_ptr<ShmImage> {
    if (error) *error = why;
    return nullptr;
  };
  if (c.lost()) return fail("the X server connection was lost");
  if (!c.hasShm()) return fail("the X server has no MIT-SHM");
  if (width <= 0 || height <= 0) return fail("empty image");
  Display* dpy = c.display();
  int screen = DefaultScreen(dpy);
  std::unique_ptr<ShmImage> img(new ShmImage());
  img->info_.shmid = -1;
  img->image_ = XShmCreateImage(dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)),
                                ZPixmap, nullptr, &img->info_, static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (!img->image_) return fail("XShmCreateImage failed");
  if (img->image_->bits_per_pixel != 32 || img->image_->byte_order != LSBFirst)
    return fail("the X screen is not 32 bits per pixel, least significant byte first");
  size_t bytes = static_cast<size_t>(img->image_->bytes_per_line) * static_cast<size_t>(height);
  img->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (img->info_.shmid < 0) return fail("shmget failed");
  void* mem = shmat(img->info_.shmid, nullptr, 0);
  // The segment goes away once the last process lets go of it.
  if (mem == reinterpret_cast<void*>(-1)) {
    shmctl(img->info_.shmid, IPC_RMID, nullptr);
    img->info_.shmid = -1;
    return fail("shmat failed");
  }
  img->info_.shmaddr = img->image_->data = static_cast<char*>(mem);
  img->info_.readOnly = False;
  bool attached = XShmAttach(dpy, &img->info_) == True;
  XSync(dpy, False);
  shmctl(img->info_.shmid, IPC_RMID, nullptr);
  if (!attached || c.lost()) return fail("XShmAttach failed");
  img->attached_ = true;
  return img;
}

bool ShmImage::grab(Connection& c, int x, int y) { return grab(c, c.root(), x, y); }

bool ShmImage::grab(Connection& c, Drawable from, int x, int y) {
  if (c.lost() || !attached_) return false;
  return XShmGetImage(c.display(), from, image_, x, y, AllPlanes) == True && !c.lost();
}

void ShmImage::detach(Connection& c) {
  if (attached_ && !c.lost()) XShmDetach(c.display(), &info_);
  attached_ = false;
}

ShmImage::~ShmImage() {
  if (image_) {
    image_->data = nullptr;
    XDestroyImage(image_);
  }
  if (info_.shmaddr) shmdt(info_.shmaddr);
}

}  // namespace tessaly::x11
