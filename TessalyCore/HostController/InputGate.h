#pragma once
// What a viewer's frame handlers read where the frames arrive, without the
// main queue: whether the primary viewer is signed in, whether it is a
// guest, whether system sound goes to it, who holds control ("admin", a
// watcher's session id, or none), and where input maps while that differs
// from the shown display (the injector's queue reads it). The main queue writes them; each read
// and each write is one locked step. The frame handlers hold the gate
// itself, never the session that uses it, so that nothing of a session is
// kept alive or let go on a receiving thread. One gate serves the primary
// viewer's sessions one after the other: each hands it to the next.

#include <functional>
#include <string>

#include "TessalyCore/Support/AtomicDisplay.h"
#include "TessalyCore/Support/AtomicFlag.h"
#include "TessalyCore/Support/AtomicString.h"

namespace tessaly {

struct InputGate {
  AtomicFlag signedIn;
  AtomicFlag restricted;
  AtomicFlag soundOn;
  AtomicString controllerToken;
  AtomicDisplay inputDisplay;

  // Whether input from the holder of `token` may reach the desktop now: it
  // holds control and the desktop allows synthetic input (`inputTrusted`,
  // asked every time; none: never).
  bool mayInject(const std::string& token, const std::function<bool()>& inputTrusted) const {
    if (controllerToken.value() != token) return false;
    return inputTrusted && inputTrusted();
  }
};

}  // namespace tessaly
