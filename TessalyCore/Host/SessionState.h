#pragma once
// Is the screen locked right now? Read from the login session.
//
// Two readings: isScreenLocked() answers false for anything that cannot be
// read, which suits what is only shown to a viewer; screenLock() answers
// `unknown` instead, for callers that must not act on a guess (typing a
// password at the lock screen, covering the screen).

#include "TessalyCore/Platform/LoginSession.h"

namespace tessaly {

struct SessionState {
  using Lock = ScreenLock;

  static bool isScreenLocked(LoginSession& session);
  static Lock screenLock(LoginSession& session);
};

}  // namespace tessaly
