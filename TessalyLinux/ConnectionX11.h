#pragma once
// Shared pieces of the X11 backends: a connection that survives the server
// going away (Xlib would end the process), the RandR monitor list, and
// MIT-SHM images. Internal to TessalyLinux/.
//
// Xlib has one error handler and one I/O error handler for the whole
// process. Connections install handlers that pass each error to the
// Connection that owns its display: a protocol error is kept for that
// connection to read (the failed call reports failure by itself), a broken
// connection marks it lost. Errors of displays opened elsewhere in the
// process go on to the handlers that were installed before.
//
// A Connection is used by one thread at a time: either it belongs to one
// thread, or its owner guards it with a lock.

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Support/Geometry.h"

namespace tessaly::x11 {

class Connection {
 public:
  // Nothing when the server cannot be reached; `error` then says why.
  static std::unique_ptr<Connection> open(const std::optional<std::string>& name, std::string* error = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return dpy_; }
  Window root() const { return DefaultRootWindow(dpy_); }
  // True once the connection to the server broke; nothing may be asked then.
  bool lost() const { return lost_.load(); }
  // For an owner that saw the server hang up before Xlib did.
  void markLost() { lost_.store(true); }

  // The last protocol error the server reported on this connection since
  // the previous call, as text (for example "BadMatch (invalid parameter
  // attributes) in request 130.4"); nothing when there was none.
  std::optional<std::string> takeError();

  bool hasShm() const { return shm_; }
  bool hasDamage() const { return damage_; }
  bool hasFixes() const { return fixes_; }
  bool hasRandr() const { return randr_; }
  int damageEventBase() const { return damageEventBase_; }
  int fixesEventBase() const { return fixesEventBase_; }
  int randrEventBase() const { return randrEventBase_; }

 private:
  struct ErrorRecord {
    int code = 0;
    int request = 0;
    int minor = 0;
  };
  Connection() = default;
  static void onLost(Display*, void* self);
  static int routeError(Display* dpy, XErrorEvent* event);
  static int routeIOError(Display* dpy);

  Display* dpy_ = nullptr;
  std::atomic<bool> lost_{false};
  std::mutex errorLock_;  // the next one: written by the error handler
  std::optional<ErrorRecord> error_;
  bool shm_ = false;
  bool damage_ = false;
  bool fixes_ = false;
  bool randr_ = false;
  int damageEventBase_ = 0;
  int fixesEventBase_ = 0;
  int randrEventBase_ = 0;
};

// One RandR monitor (a display) of the X screen.
struct Monitor {
  uint32_t id = 0;   // the atom of the monitor's name
  std::string name;  // empty when the server gives none
  Rect bounds;       // in root-window pixels
  bool primary = false;
};

// The monitors of the screen, in the server's order. Without RandR 1.5, or
// with no monitor defined, the whole screen is one monitor with ID 1 and no
// name.
std::vector<Monitor> listMonitors(Connection& c);
// The monitor marked primary, else the first.
const Monitor* mainMonitor(const std::vector<Monitor>& monitors);
const Monitor* findMonitor(const std::vector<Monitor>& monitors, uint32_t id);

// A 32-bit-per-pixel image in a shared-memory segment that the server fills
// with XShmGetImage. Its pixels live until the object goes, even after the
// connection is gone.
class ShmImage {
 public:
  static std::unique_ptr<ShmImage> create(Connection& c, int width, int height, std::string* error = nullptr);
  ~ShmImage();
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  // Copies the root window's area at (x, y) of this image's size.
  bool grab(Connection& c, int x, int y);
  // The same from another drawable of the screen's depth.
  bool grab(Connection& c, Drawable from, int x, int y);
  // Tells the server to let go of the segment (only while connected).
  void detach(Connection& c);

  int width() const { return image_->width; }
  int height() const { return image_->height; }
  int stride() const { return image_->bytes_per_line; }
  uint8_t* data() const { return reinterpret_cast<uint8_t*>(image_->data); }

 private:
  ShmImage() = default;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

}  // namespace tessaly::x11
