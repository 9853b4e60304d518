#pragma once
// Display sleep over DPMS that leaves the desktop's own setting as it
// found it. A forced level holds only while DPMS is enabled, so sleep()
// enables it when the desktop had it off (`xset -dpms`) and remembers
// that; restore() switches it off again, which also brings the displays
// back on. Left enabled, the server would blank the screen on its own
// time-outs from then on. A desktop that had DPMS on is never changed
// beyond the level. Internal to the Linux backends; any thread (one lock).

#include <functional>
#include <memory>
#include <mutex>

#include "TessalyLinux/DpmsControl.h"

namespace tessaly {

class DisplaySleep {
 public:
  // Opens a fresh control for each use (a connection to the server);
  // nothing when the server cannot be reached.
  using Open = std::function<std::unique_ptr<DpmsControl>()>;

  explicit DisplaySleep(Open open) : open_(std::move(open)) {}

  // Forces the displays off; whether DPMS then reports them off.
  bool sleep();
  // Switches DPMS off again when sleep() switched it on and it is still
  // on; nothing otherwise. Asks the server nothing when there is nothing
  // to restore.
  void restore();

 private:
  std::mutex mutex_;
  Open open_;
  bool enabledBySleep_ = false;
};

}  // namespace tessaly
