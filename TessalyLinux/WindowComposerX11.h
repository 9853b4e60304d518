#pragma once
// Pictures of the screen without some top-level windows, for the X capture
// backends. A grab of the root window gives what the screen shows, so a
// window on top (the black screen's covers) hides whatever lies beneath it.
//
// While a window to leave out is mapped over the captured area, the root's
// children are redirected (XComposite, automatic: the screen keeps showing
// them as before), so each keeps its whole content in a pixmap of its own,
// and the picture is composed with XRender: the screen as shown, except
// inside the left-out windows' shapes, where it is the desktop picture
// published on the root (_XROOTPMAP_ID), else black (the root's own
// background cannot be read there), with every other mapped top-level
// window drawn on it in stacking order, through its bounding shape (Over for
// windows with alpha).
//
// Left out: the windows given to setExcluded() and those carrying the
// property named `excludedProperty` (set by a program that keeps its
// windows out of every capture, as the black screen does before it maps its
// covers). The property is looked for on override-redirect windows only.
//
// Under a cover the root reports no damage when a window beneath changes,
// so a change-driven user has the composer watch each top-level window's
// damage and the window structure (watch(), then handle() for each event).
//
// Threads: used by one thread at a time together with its Connection.

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrender.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "TessalyLinux/ConnectionX11.h"
#include "TessalyCore/Support/Geometry.h"

namespace tessaly::x11 {

class WindowComposer {
 public:
  // The property (any type and value) that keeps a top-level window out of
  // the pictures.
  static constexpr const char* excludedProperty = "_TESSALY_CAPTURE_EXCLUDED";

  // Null when the server lacks Composite 0.2, RENDER or XFixes 2.
  static std::unique_ptr<WindowComposer> make(Connection& c);
  ~WindowComposer();
  WindowComposer(const WindowComposer&) = delete;
  WindowComposer& operator=(const WindowComposer&) = delete;

  // Windows to leave out besides the marked ones.
  void setExcluded(std::vector<uint32_t> windowIDs);

  // Whether pictures of `area` (root pixels) must be composed: a window to
  // leave out is mapped over it. Redirects the windows while it is so and
  // lets them go when no longer. Reads the window tree again only after a
  // structure event (see watch()), else each time.
  bool needed(const Rect& area);

  // Composes `area` (the image's size) into the image, as needed() saw the
  // windows last. False when the server refused.
  bool compose(ShmImage& image, const Rect& area);

  // From now on the window tree is read again only when handle() saw it
  // change, and the top-level windows' damage is watched while composing.
  // Adds SubstructureNotify and PropertyChange to the connection's events on
  // the root.
  void watch();
  // Takes one event of the connection; true when it was the composer's (the
  // root's own ConfigureNotify is not).
  // `changed` is set when the picture of `area` may have changed.
  bool handle(XEvent& event, const Rect& area, bool& changed);

 private:
  struct Top {
    Window id = 0;
    Rect outer;  // with its border, root pixels
    int x = 0, y = 0;  // the inside's top-left corner
    int width = 0, height = 0;
    Visual* visual = nullptr;
    bool excluded = false;
  };
  explicit WindowComposer(Connection& c);
  bool readTops();
  bool marked(Window w);
  void redirect(bool on);
  void watchDamage(bool on);
  bool ensureTarget(int width, int height);
  void freeTarget();

  Connection& c_;
  Display* dpy_;
  Atom marker_ = 0;
  Atom rootPixmapProperty_ = 0;
  Pixmap rootPixmap_ = 0;  // the published desktop picture, as last read
  XRenderPictFormat* rootFormat_ = nullptr;
  int damageEvent_ = 0;
  std::vector<uint32_t> excludedIDs_;
  std::vector<Top> tops_;  // bottom to top
  bool fresh_ = false;     // tops_ reflects the tree (watching only)
  bool watching_ = false;
  bool redirected_ = false;
  std::map<Window, Damage> damage_;  // per top-level window while composing and watching
  XserverRegion scratch_ = 0;
  Pixmap target_ = 0;
  Picture targetPicture_ = 0;
  Picture rootPicture_ = 0;
  int targetWidth_ = 0, targetHeight_ = 0;
};

}  // namespace tessaly::x11
