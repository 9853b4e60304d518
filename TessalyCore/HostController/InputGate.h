#pragma once
// What a viewer's frame handlers read where the frames arrive, without the
// main queue: whether the primary viewer is signed in, whether it is a
// guest, whether system sound goes to it, and who holds control ("admin",
// a watcher's session id, or none). The main queue writes them; each read
// and each write is one locked step. The frame handlers hold the gate
// itself, never the session that owns it, so that nothing of a session is
// kept alive or let go on a receiving thread.

#include <functional>
#include <string>

#include "TessalyCore/Support/AtomicFlag.h"
#include "TessalyCore/Support/AtomicString.h"

namespace tessaly {

struct InputGate {
  AtomicFlag signedIn;
  AtomicFlag restricted;
  AtomicFlag soundOn;
  AtomicString controllerToken;

  // Whether input from the holder of `token` may reach the desktop now: it
  // holds control and the desktop allows synthetic input (`inputTrusted`,
  // asked every time; none: never).
  bool mayInject(const std::string& token, const std::function<bool()>& inputTrusted) const {
    if (controllerToken.value() != token) return false;
    return inputTrusted && inputTrusted();
  }
};

}  // namespace tessaly
