#pragma once
// The seam through which synthetic input reaches the desktop.
//
// Threading: an EventPoster is used by one queue at a time (the input
// injector's "tessaly.input"); it need not be thread-safe. Construction and
// destruction may happen on another thread.

#include <memory>

#include "TessalyCore/Platform/InputEvent.h"

namespace tessaly {

class EventPoster {
 public:
  virtual ~EventPoster() = default;

  // Makes and posts one event. Returns false when the event could not be
  // made; nothing was posted then.
  virtual bool post(const InputEvent& event) = 0;

  // The poster for the desktop this process runs on; null when input cannot
  // be injected there (no display, or the display refuses synthetic input).
  static std::unique_ptr<EventPoster> makeSystem();

  // Whether this process may inject input into its desktop, asked without
  // any prompt. Cheap enough to ask for every command.
  static bool systemAllowsInjection();
};

}  // namespace tessaly
