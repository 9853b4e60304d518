#include "TessalyCore/Input/InputCommand.h"

#include <algorithm>
#include <cmath>

#include "TessalyCore/Input/KeyMap.h"

namespace tessaly {

namespace {

// Whole pixels, halves away from zero, limited to +-2000; 0 for NaN and infinities.
int32_t wheelValue(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int32_t>(std::clamp(std::round(v), -2000.0, 2000.0));
}

}  // namespace

std::optional<InputCommand> InputCommand::from(const ControlMessage& m) {
  using Kind = ControlMessage::Kind;
  const Kind kind = m.kind();
  if (!m.isInput() || !m.isComplete()) return std::nullopt;
  switch (kind) {
    case Kind::move:
      return InputCommand{Move{*m.x, *m.y}};
    case Kind::btn: {
      std::optional<EventFlags> flags;
      if (m.mods) flags = KeyMap::flags(*m.mods);
      return InputCommand{Button{*m.x, *m.y, *m.button(), *m.down, m.clickCount(), flags}};
    }
    case Kind::wheel:
      return InputCommand{Wheel{wheelValue(m.wheelDeltaX()), wheelValue(m.wheelDeltaY())}};
    case Kind::key: {
      auto keyCode = KeyMap::keyCode(*m.code);
      if (!keyCode) return std::nullopt;
      return InputCommand{Key{*m.code, *keyCode, KeyMap::modifierFlag(*m.code), KeyMap::extraFlags(*m.code), *m.down}};
    }
    case Kind::release:
      return InputCommand{Release{}};
    default:
      return std::nullopt;
  }
}

}  // namespace tessaly
