#include "TessalyCore/Features/PowerAction.h"

namespace tessaly {

std::optional<PowerAction> powerAction(std::string_view text) {
  if (text == "lock") return PowerAction::lock;
  if (text == "display-off") return PowerAction::displayOff;
  if (text == "display-on") return PowerAction::displayOn;
  if (text == "restart-app") return PowerAction::restartApp;
  return std::nullopt;
}

}  // namespace tessaly
