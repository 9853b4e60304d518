#pragma once
// The seam through which synthetic input reaches the desktop.
//
// The poster only renders: it finds the desktop's key for a viewer's key and
// posts one event at a time. What is held is tracked above it (HeldInput):
// every key goes down and up on the desktop key it was pressed with, and
// modifier flags are key state here, so the tracker presses or releases
// modifier keys around an event whose flags differ from the modifier keys
// held down; a poster needs to do nothing with an event's flags.
//
// Threading: an EventPoster is used by one queue at a time (the input
// injector's "tessaly.input"); it need not be thread-safe. Construction and
// destruction may happen on another thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "TessalyCore/Platform/InputEvent.h"

namespace tessaly {

class EventPoster {
 public:
  virtual ~EventPoster() = default;

  // The desktop key that gives the viewer's key `code` ("KeyA") with the
  // keyboard layout of this moment. With `mayBind`, a key the layout lacks
  // may first be bound to a spare desktop key; such a binding stays while
  // the poster lives. None when the key cannot be typed.
  virtual std::optional<DesktopKey> keyFor(std::string_view code, bool mayBind) = 0;

  // Makes and posts one event; key and flags-changed events act on their
  // `desktopKey`. Returns false when the event could not be made; nothing
  // was posted then.
  virtual bool post(const InputEvent& event) = 0;

  // The poster for the desktop this process runs on; null when input cannot
  // be injected there (no display, or the display refuses synthetic input).
  static std::unique_ptr<EventPoster> makeSystem();

  // Whether this process may inject input into its desktop, asked without
  // any prompt (the X desktop has none: the display offers synthetic input
  // or not). Cheap enough to ask for every command.
  //
  // Both are defined by the platform library, for the application; the
  // core is handed a poster.
  static bool systemAllowsInjection();
};

}  // namespace tessaly
