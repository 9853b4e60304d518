#include "TessalyCore/Host/SessionState.h"

namespace tessaly {

bool SessionState::isScreenLocked(LoginSession& session) { return session.screenLock() == Lock::locked; }

SessionState::Lock SessionState::screenLock(LoginSession& session) { return session.screenLock(); }

}  // namespace tessaly
