#pragma once
// Is the screen locked right now? Read from the login session's dictionary
// (key "CGSSessionScreenIsLocked").
//
// Two readings: isLocked()/isScreenLocked() answer false for anything that
// cannot be read, which suits what is only shown to a viewer; lockState()/
// screenLock() answer `unknown` instead, for callers that must not act on a
// guess (typing a password at the lock screen, covering the screen).

#include <optional>

#include "TessalyCore/Platform/LoginSession.h"

namespace tessaly {

struct SessionState {
  static constexpr const char* lockedKey = "CGSSessionScreenIsLocked";

  enum class Lock { unlocked, locked, unknown };

  // False for an absent or empty dictionary, a missing key or a value that
  // is neither a Boolean nor a number; a number is locked when its integer
  // part is not 0.
  static bool isLocked(const std::optional<SessionDictionary>& session);
  // As isLocked(), but `unknown` wherever isLocked() falls back to false.
  static Lock lockState(const std::optional<SessionDictionary>& session);

  static bool isScreenLocked(LoginSession& session);
  static Lock screenLock(LoginSession& session);
};

}  // namespace tessaly
