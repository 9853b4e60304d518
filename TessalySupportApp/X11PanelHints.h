#pragma once
// What the floating session panel asks of an X11 desktop beyond Qt's window
// flags: to stand on every desktop and stay out of the taskbar and pager,
// and whether a compositor runs (without one a window cannot be partly
// transparent, so the panel shapes itself with a mask). Off X11 (offscreen)
// both do nothing and report no compositor.

class QWidget;

namespace tessaly::support {

struct X11PanelHints {
  // Sets _NET_WM_STATE (sticky, skip taskbar, skip pager) and _NET_WM_DESKTOP
  // (all desktops) on the window's native window, which must exist and not
  // be mapped yet; Qt adds its own states to these when it maps it.
  static void apply(QWidget* window);
  // A compositing manager owns _NET_WM_CM_S0.
  static bool compositorRunning();
};

}  // namespace tessaly::support
