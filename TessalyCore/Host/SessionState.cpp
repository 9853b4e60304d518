#include "TessalyCore/Host/SessionState.h"

#include <cmath>

namespace tessaly {

SessionState::Lock SessionState::lockState(const std::optional<SessionDictionary>& session) {
  if (!session) return Lock::unknown;
  auto it = session->find(lockedKey);
  if (it == session->end()) return Lock::unknown;
  const json::Value& v = it->second;
  if (v.is_boolean()) return v.get<bool>() ? Lock::locked : Lock::unlocked;
  if (v.is_number()) return std::trunc(v.get<double>()) != 0 ? Lock::locked : Lock::unlocked;
  return Lock::unknown;
}

bool SessionState::isLocked(const std::optional<SessionDictionary>& session) {
  return lockState(session) == Lock::locked;
}

bool SessionState::isScreenLocked(LoginSession& session) { return isLocked(session.currentDictionary()); }

SessionState::Lock SessionState::screenLock(LoginSession& session) { return lockState(session.currentDictionary()); }

}  // namespace tessaly
