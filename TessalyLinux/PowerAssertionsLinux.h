#pragma once
// Power assertions on Linux.
// - System: a logind inhibitor lock of kind "idle" in mode "block", held
//   while the descriptor logind hands back stays open. "idle" keeps the
//   machine from sleeping because nobody used it; "sleep" would also block
//   a suspend the user asks for.
// - Display: the X screen saver suspended (XScreenSaverSuspend) on an X
//   connection of its own, kept open while held. The server counts the
//   suspension per client and ends it with the connection; it covers DPMS.
// - User activity: the screen saver reset, plus DPMS forced on where the
//   server has DPMS.
// - Display sleep: DPMS enabled and forced off; asleep when DPMS then
//   reports the level off. A server without DPMS (Xvfb) cannot sleep. Made
//   on a connection of its own, so any thread may ask. DPMS that was off
//   before is switched off again by restoreDisplayPower (DisplaySleep).
// Without logind or an X display, the assertion is refused.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "TessalyLinux/DisplaySleep.h"
#include "TessalyCore/Platform/PowerAssertions.h"

namespace tessaly {

namespace x11 {
class Connection;
}

class PowerAssertionsLinux final : public PowerAssertions {
 public:
  struct Options {
    std::string busAddress;                   // empty: the system bus
    std::optional<std::string> displayName;   // nothing: $DISPLAY
    std::string who = "Pellora";              // the inhibitor's owner as logind lists it
    std::chrono::milliseconds timeout{2000};  // per bus call
  };

  PowerAssertionsLinux();
  explicit PowerAssertionsLinux(Options options);
  ~PowerAssertionsLinux() override;
  PowerAssertionsLinux(const PowerAssertionsLinux&) = delete;
  PowerAssertionsLinux& operator=(const PowerAssertionsLinux&) = delete;

  std::optional<Id> create(Kind kind, const std::string& name) override;
  void release(Id id) override;
  void declareUserActivity(const std::string& name) override;
  bool sleepDisplays() override;
  void restoreDisplayPower() override;

 private:
  struct Held {
    int fd = -1;                                  // the inhibitor lock
    std::unique_ptr<x11::Connection> connection;  // the suspended saver
  };
  std::optional<Held> inhibit(const std::string& why) const;
  std::optional<Held> suspendSaver() const;

  Options options_;
  DisplaySleep displaySleep_;
  Id next_ = 1;
  std::map<Id, Held> held_;
};

}  // namespace tessaly
