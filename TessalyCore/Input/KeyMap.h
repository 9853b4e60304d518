#pragma once
// The viewer's keyboard keys, named by the browser's physical key code
// ("KeyA", "ShiftLeft", "ArrowUp"), turned into what keyboard events need:
// the virtual key code, the modifier flag a key holds down, the extra flags
// the desktop's own keyboard sets for arrow and navigation keys, and the
// flags of the viewer's four-bit modifier mask. Pure; callable from any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "TessalyCore/Platform/InputEvent.h"

namespace tessaly {

struct KeyMap {
  KeyMap() = delete;

  static constexpr EventFlags shift = 0x20000;
  static constexpr EventFlags control = 0x40000;
  static constexpr EventFlags option = 0x80000;
  static constexpr EventFlags command = 0x100000;
  static constexpr EventFlags numericPad = 0x200000;
  static constexpr EventFlags secondaryFunction = 0x800000;
  // The four flags that modifier keys hold down.
  static constexpr EventFlags modifierFlags = shift | control | option | command;

  // The virtual key code of exactly that name (case-sensitive); none for a
  // key the map lacks.
  static std::optional<uint16_t> keyCode(std::string_view domCode);

  // The flag a modifier key holds down; none for every other key.
  static std::optional<EventFlags> modifierFlag(std::string_view domCode);

  // Flags added to the events of arrow and navigation keys; 0 for others.
  static EventFlags extraFlags(std::string_view domCode);

  // The viewer's mask: 1 shift, 2 control, 4 option, 8 command; higher bits
  // are ignored.
  static EventFlags flags(int64_t mask);
};

}  // namespace tessaly
