#pragma once
// Posts synthetic input on an X display through the XTEST extension. Once
// the server has gone away, post() fails (and says so in the log once)
// instead of Xlib ending the process.
//
// Keys go by physical position first: the viewer's key code names a key of
// the XKB keymap ("KeyA" is the key named AC01), whatever layout is loaded.
// A key the keymap has no name for, or whose key the layout leaves without
// symbols, goes by its US keysym, and a keysym the keymap lacks is bound to a
// spare keycode (one without symbols, else the least recently used binding
// whose key is up); such bindings are kept for reuse and undone when the
// poster goes.
//
// The poster keeps no account of what is held: key and flags-changed events
// press or release the keycode they carry (the one keyFor gave at the
// press), and buttons are pressed and released as the events say.
//
// Event details without an X counterpart are rendered by X means:
// - modifier flags: the X server keeps the modifier state from the modifier
//   keys down, which the held-input tracker has brought in line; the flags
//   themselves are not read;
// - the secondary-function and numeric-pad flags of arrow and navigation
//   keys have no X meaning and are dropped;
// - click counts: X clients count clicks themselves from the timing and
//   place of successive presses, so the press goes out as it is;
// - pixel scrolling: wheel steps (buttons 4 to 7), one per 100 pixels, with
//   the remainder carried to the next event in the same direction;
// - autorepeat: the server ignores a second press of a key that is down,
//   so a repeat goes out as a release and a press, as X's own key repeat
//   does; a repeated modifier posts nothing;
// - the own-event marker: X events carry none; events posted here come from
//   the server's XTEST devices, by which a filter can know them.
//
// Threading: one thread at a time (the input queue); it owns its own
// connection to the display.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TessalyCore/Platform/EventPoster.h"

namespace tessaly {

class EventPosterX11 final : public EventPoster {
 public:
  // Pixels of scrolling per wheel step.
  static constexpr int pixelsPerWheelStep = 100;

  // Connects to `displayName` (empty: the DISPLAY variable). Null when the
  // display cannot be opened or has no XTEST extension.
  static std::unique_ptr<EventPosterX11> open(const std::string& displayName = "");

  // Whether `displayName` (empty: DISPLAY) accepts synthetic input.
  static bool isAvailable(const std::string& displayName = "");

  // Unbinds the spare keycodes it bound.
  ~EventPosterX11() override;

  std::optional<DesktopKey> keyFor(std::string_view code, bool mayBind) override;
  bool post(const InputEvent& event) override;

 private:
  struct Impl;
  explicit EventPosterX11(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly
