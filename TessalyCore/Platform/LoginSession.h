#pragma once
// The seam to the user's login session: its properties as one dictionary,
// of which the screen-lock test reads "CGSSessionScreenIsLocked", and the
// request to lock its screen. The Linux backend asks logind over D-Bus
// (Platform/Linux/LoginSessionLogind); tests use a mock logind on a private
// bus.

#include <map>
#include <optional>
#include <string>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

using SessionDictionary = std::map<std::string, json::Value>;

class LoginSession {
 public:
  virtual ~LoginSession() = default;
  // The current session's dictionary; nothing when it cannot be read.
  // Callable from any thread; it may wait for a bus round trip (bounded by
  // the backend's time-out), so call it off the main queue.
  virtual std::optional<SessionDictionary> currentDictionary() = 0;
  // Asks the session's screen locker to lock the screen; whether the
  // request was delivered (the lock itself shows in the dictionary once the
  // locker has done it). Any thread; it may wait like a reading. A session
  // that cannot be locked from here answers false.
  virtual bool lockScreen() { return false; }
};

}  // namespace tessaly
