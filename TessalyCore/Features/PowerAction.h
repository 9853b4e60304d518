#pragma once
// What a viewer may ask of the computer's power with a "power" command; the
// texts are the names the viewer sends.

#include <optional>
#include <string_view>

namespace tessaly {

enum class PowerAction {
  lock,        // "lock": lock the screen
  displayOff,  // "display-off": put the displays to sleep now
  displayOn,   // "display-on": wake the displays
  restartApp,  // "restart-app": ask the application's owner to restart it
};

// The action `text` names exactly (case and blanks count); nothing else.
std::optional<PowerAction> powerAction(std::string_view text);

}  // namespace tessaly
