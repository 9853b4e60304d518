#pragma once
// Control among the viewers of a mac-mode session, as the person in charge
// (the primary viewer) decides it: "ctl-grant" hands control to a signed-in
// watcher, "ctl-revoke" takes it back, "ctl-deny" refuses a watcher's
// request ("ctl-denied" to it; control stays where it is), "ctl-kick"
// removes a watcher (also one still signing in), and "ctl-invite" switches
// the watch code on or off. A code that is usable is kept for its hour; one
// that expired or was switched off after wrong proofs is replaced at the
// next "on". Each change of control stores the new holder, then releases
// what the old holder held down and re-sends the roster; a request that
// changes nothing sends nothing. Refused requests (unknown or absent ids, a watcher not signed
// in, a watch code before the primary viewer is signed in) are dropped
// silently.
//
// Given at construction: the watchers' table, the watch code and the
// temporary password keeper (which announces guest access), all owned by
// the host, and its road, which the host outlives.
//
// Threads: main queue; the control router hands the commands on after
// comparing the viewer's session.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/HostController/InputGate.h"
#include "TessalyCore/HostController/TempPasswordKeeper.h"
#include "TessalyCore/HostController/Watcher.h"
#include "TessalyCore/Security/WatchCode.h"

namespace tessaly {

class ViewerSession;

class HandOver {
 public:
  // What the hand-over asks of the rest of the host (main queue).
  class Road {
   public:
    virtual ~Road() = default;
    // The primary viewer's current session (a blank one between sessions).
    virtual ViewerSession& current() = 0;
    // Hands control to the primary viewer or to a watcher: releases what
    // the old holder held down and tells every viewer.
    virtual void changeController(const ControlHolder& holder) = 0;
    // Ends a watcher once (see WatcherKeeper::endWatcher).
    virtual void endWatcher(const std::shared_ptr<Watcher>& watcher, const std::string& reason, bool drop,
                            const std::optional<std::string>& notice) = 0;
    // Sends every signed-in viewer the roster.
    virtual void broadcastRoster() = 0;
  };

  // The long-lived objects the hand-over uses; the host owns them.
  struct Parts {
    const std::map<std::string, std::shared_ptr<Watcher>>& watchers;
    std::optional<WatchCode>& watchCode;
    TempPasswordKeeper& temp;
  };

  static std::shared_ptr<HandOver> make(Parts parts, Road& road);
  HandOver(Parts parts, Road& road) : parts_(parts), road_(road) {}

  void grant(const std::optional<std::string>& id);
  void revoke();
  void deny(const std::optional<std::string>& id);
  void kick(const std::optional<std::string>& who);
  void invite(bool on);

 private:
  // The signed-in watcher named `id`; null otherwise.
  std::shared_ptr<Watcher> signedInWatcher(const std::optional<std::string>& id) const;

  Parts parts_;
  Road& road_;
};

}  // namespace tessaly
