#pragma once
// The seam to the system's power management: assertions that keep the
// machine from idle sleep or the display on while they are held, the
// declaration of user activity that wakes a sleeping display, and putting
// the displays to sleep at once. The Linux backend holds a logind inhibitor
// lock, suspends the X screen saver and forces the display's power level
// through DPMS (TessalyLinux/PowerAssertionsLinux); tests use a fake.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tessaly {

class PowerAssertions {
 public:
  enum class Kind {
    systemIdleSleep,   // the machine does not go to sleep on its own
    displayIdleSleep,  // the display stays on
  };
  using Id = uint32_t;

  virtual ~PowerAssertions() = default;
  // Takes an assertion of `kind` described by `name`; its id, never 0, or
  // nothing when the system refused it.
  virtual std::optional<Id> create(Kind kind, const std::string& name) = 0;
  // Lets go of an assertion `create` answered.
  virtual void release(Id id) = 0;
  // Tells the system that the local user is active now, which wakes the
  // display; nothing is held afterwards.
  virtual void declareUserActivity(const std::string& name) = 0;
  // Puts the displays to sleep now; whether they are asleep afterwards. It
  // may wait for the display server: call it off the main queue. Any
  // thread.
  virtual bool sleepDisplays() = 0;
  // Gives the displays' power management back the setting sleepDisplays
  // found, where it had to change it to make them sleep; nothing when it
  // changed nothing. Called when the displays are woken on request and
  // when the viewer's session ends. Any thread.
  virtual void restoreDisplayPower() = 0;
};

// The system's power management (logind on the system bus, the X display
// of $DISPLAY).
std::shared_ptr<PowerAssertions> makeSystemPowerAssertions();

}  // namespace tessaly
