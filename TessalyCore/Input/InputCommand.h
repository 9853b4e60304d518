#pragma once
// One viewer input command, decoded once from the viewer's command
// (ControlMessage) into the form the injector acts on: each kind carries
// exactly the members it needs, checked and limited, and a key its entry of
// the key map.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "TessalyCore/Platform/InputEvent.h"
#include "TessalyCore/Protocol/ControlMessage.h"

namespace tessaly {

struct InputCommand {
  // "move": fractions of the shown picture's width and height.
  struct Move {
    double x = 0, y = 0;
    bool operator==(const Move&) const = default;
  };
  // "btn": one button pressed or released at a point.
  struct Button {
    double x = 0, y = 0;
    ControlMessage::Button button = ControlMessage::Button::left;
    bool down = false;
    int64_t clicks = 1;                        // 1 ... 3
    std::optional<EventFlags> flags{};         // the command's modifier mask, for this event only
    bool operator==(const Button&) const = default;
  };
  // "wheel": whole pixels, positive downwards and rightwards, each limited
  // to -2000 ... 2000 (0 for a delta that is absent or not finite).
  struct Wheel {
    int32_t dx = 0, dy = 0;
    bool operator==(const Wheel&) const = default;
  };
  // "key": a key of the key map pressed or released.
  struct Key {
    std::string code;                          // the viewer's name of the key ("KeyA")
    uint16_t keyCode = 0;                      // its virtual key code
    std::optional<EventFlags> modifier{};      // the flag a modifier key holds down
    EventFlags extraFlags = 0;                 // added to the events of an ordinary key
    bool down = false;
    bool operator==(const Key&) const = default;
  };
  // "release": let go of everything held.
  struct Release {
    bool operator==(const Release&) const = default;
  };

  std::variant<Move, Button, Wheel, Key, Release> action;

  // The command's input action; none for any other kind, and for an input
  // command that lacks a member it needs, names a button other than 0, 1
  // or 2, or a key the key map lacks.
  static std::optional<InputCommand> from(const ControlMessage& message);

  bool operator==(const InputCommand&) const = default;
};

}  // namespace tessaly
