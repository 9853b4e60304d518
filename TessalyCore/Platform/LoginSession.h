#pragma once
// The seam to the user's login session: its properties as one dictionary,
// of which the screen-lock test reads "CGSSessionScreenIsLocked". The Linux
// backend asks logind over D-Bus (Platform/Linux/LoginSessionLogind); tests
// use a mock logind on a private bus.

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
};

}  // namespace tessaly
