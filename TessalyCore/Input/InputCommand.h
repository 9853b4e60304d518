#pragma once
// The members of a viewer command that the input injector reads, copied out
// of the decoded command (ControlMessage). Member names are the command's
// own; an absent optional member is one the viewer did not send.

#include <cstdint>
#include <optional>
#include <string>

#include "TessalyCore/Protocol/ControlMessage.h"

namespace tessaly {

struct InputCommand {
  std::string t;                 // "move", "btn", "wheel", "key", "release"; anything else is ignored
  std::optional<double> x = std::nullopt;        // "move", "btn": fraction of the shown picture's width
  std::optional<double> y = std::nullopt;        // "move", "btn": fraction of its height
  std::optional<int64_t> b = std::nullopt;       // "btn": 0 left, 1 middle, 2 right
  std::optional<bool> down = std::nullopt;       // "btn", "key": pressed or released
  std::optional<int64_t> n = std::nullopt;       // "btn": click count
  std::optional<double> dx = std::nullopt;       // "wheel": horizontal delta
  std::optional<double> dy = std::nullopt;       // "wheel": vertical delta
  std::optional<std::string> code = std::nullopt;  // "key": the browser's physical key code
  std::optional<int64_t> mods = std::nullopt;    // "btn": 1 shift, 2 control, 4 option, 8 command

  static InputCommand from(const ControlMessage& message) {
    return {message.t, message.x, message.y, message.b, message.down, message.n,
            message.dx, message.dy, message.code, message.mods};
  }

  bool operator==(const InputCommand&) const = default;
};

}  // namespace tessaly
