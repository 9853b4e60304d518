#pragma once
// The two system actions behind a viewer's power commands. Each may wait
// for the system (a bus round trip, the display server): call them off the
// main queue.
//
// Locking asks the login session's screen locker (logind's Session.Lock,
// passed on to the desktop's locker); whether the screen did lock shows
// later in the session's lock state. Display sleep forces the displays'
// power level off and answers whether they are off now.

#include "TessalyCore/Platform/LoginSession.h"
#include "TessalyCore/Platform/PowerAssertions.h"

namespace tessaly {

struct PowerActions {
  // Asks for the lock; no result (null: no session, nothing happens).
  static void lockScreen(LoginSession* session);
  // Whether the displays are asleep afterwards (null: false).
  static bool displayOff(PowerAssertions* power);
};

}  // namespace tessaly
