#pragma once
// What becomes of one input event while the black screen is on: the host's
// own events pass, the end chord (Control, Alt and Super held with B going
// down; Shift may be held as well) ends the black screen, everything else
// is swallowed. Keys are named by their Linux input key codes
// (<linux/input-event-codes.h>), the modifiers held by ModifierMask. The
// backend of the ScreenCover seam applies it to the local input it takes.
// Pure; callable from any thread.

#include <cstdint>

#include "TessalyCore/Platform/InputEvent.h"
#include "TessalyCore/Platform/ModifierMask.h"

namespace tessaly {

struct BlackScreenFilter {
  BlackScreenFilter() = delete;

  // Carried by every event the host posts (InputEvent::userData).
  static constexpr uint32_t marker = ownEventMarker;
  // Control, Alt and Super.
  static constexpr ModifierMask::Bits escapeModifiers = ModifierMask::control | ModifierMask::alt | ModifierMask::super;
  // The Linux key code of the B key (KEY_B).
  static constexpr uint16_t escapeKey = 48;

  enum class Verdict { pass, drop, escape };

  // `key`: the Linux key code of a key event, 0 for any other event.
  static constexpr Verdict verdict(int64_t userData, InputEventType type, uint16_t key, ModifierMask::Bits held) {
    if (userData == marker) return Verdict::pass;
    if (type == InputEventType::keyDown && key == escapeKey && (held & escapeModifiers) == escapeModifiers)
      return Verdict::escape;
    return Verdict::drop;
  }
};

}  // namespace tessaly
