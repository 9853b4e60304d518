#pragma once
// What becomes of one input event while the black screen is on: the host's
// own events pass, the end chord (Control, Alt and Super held with B going
// down; Shift may be held as well) ends the black screen, everything else
// is swallowed. Pure; callable from any thread.

#include <cstdint>

#include "TessalyCore/Input/KeyMap.h"
#include "TessalyCore/Platform/InputEvent.h"

namespace tessaly {

struct BlackScreenFilter {
  // Carried by every event the host posts (InputEvent::userData).
  static constexpr uint32_t marker = ownEventMarker;
  // Control, Alt (option) and Super (command).
  static constexpr EventFlags escapeFlags = KeyMap::control | KeyMap::option | KeyMap::command;
  // The virtual key code of the B key.
  static constexpr uint16_t escapeKeyCode = 11;

  enum class Verdict { pass, drop, escape };

  static Verdict verdict(int64_t userData, InputEventType type, uint16_t keyCode, EventFlags flags);
};

}  // namespace tessaly
