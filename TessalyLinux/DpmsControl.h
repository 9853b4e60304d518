#pragma once
// The display server's power management (DPMS), as far as display sleep
// needs it: whether it is enabled and at which level the displays are, and
// changing both. DpmsControlX11 speaks it to an X server; tests use a fake.
// Internal to the Linux backends. One thread at a time.

#include <optional>

namespace tessaly {

class DpmsControl {
 public:
  enum class Level { on, standby, suspend, off };
  struct State {
    bool enabled = false;
    Level level = Level::on;
  };

  virtual ~DpmsControl() = default;
  // Nothing when the server cannot be asked or has no DPMS for its displays.
  virtual std::optional<State> state() = 0;
  // Switching it off also brings the displays back on.
  virtual void setEnabled(bool enabled) = 0;
  // Holds only while it is enabled.
  virtual void forceLevel(Level level) = 0;
};

}  // namespace tessaly
