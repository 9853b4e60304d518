#include "TessalyCore/Features/PowerActions.h"

namespace tessaly {

void PowerActions::lockScreen(LoginSession* session) {
  if (session) session->lockScreen();
}

bool PowerActions::displayOff(PowerAssertions* power) { return power && power->sleepDisplays(); }

}  // namespace tessaly
