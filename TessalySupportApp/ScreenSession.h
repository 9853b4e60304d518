#pragma once
// Whether the desktop session this program runs in lets it show the screen,
// decided from the session's facts alone. Capture and injected input go
// through an X server. In an X11 session that server is the desktop. In a
// Wayland session DISPLAY names XWayland: its picture holds only the X
// programs (mostly black) and injected input reaches only them, so the
// screen counts as not capturable there, whatever XWayland lists.

#include <functional>
#include <optional>
#include <string>

namespace tessaly::support {

struct ScreenSession {
  enum class Kind {
    x11,      // an X display that lists its monitors, and no Wayland session
    wayland,  // XDG_SESSION_TYPE is "wayland" or WAYLAND_DISPLAY is set
    noX11,    // no X display this program can open or that lists monitors
  };

  struct Facts {
    std::optional<std::string> sessionType;     // XDG_SESSION_TYPE
    std::optional<std::string> waylandDisplay;  // WAYLAND_DISPLAY
    bool monitorsListed = false;                // the X display opens and lists its monitors
  };

  // Reads the two variables through `variable` (null: unset).
  static Facts read(const std::function<const char*(const char*)>& variable, bool monitorsListed);

  static Kind judge(const Facts& facts);
  static bool captureAllowed(Kind kind) { return kind == Kind::x11; }
  // What the window says under "Show your screen" while the screen may not
  // be captured: what would let this helper show it.
  static std::string hint(Kind kind);

  static constexpr const char* noX11Hint =
      "This helper needs an X11 desktop session it can open. If you signed in to a Wayland session, sign out and "
      "choose an X11 (Xorg) session, then start \u201CPellora Support\u201D again.";
  static constexpr const char* waylandHint =
      "This is a Wayland session, and this helper can only show the screen of an X11 session. Sign out, choose an "
      "X11 (Xorg) session when you sign in, then start \u201CPellora Support\u201D again.";
};

}  // namespace tessaly::support
