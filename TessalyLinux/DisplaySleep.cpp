#include "TessalyLinux/DisplaySleep.h"

namespace tessaly {

bool DisplaySleep::sleep() {
  std::lock_guard lock(mutex_);
  auto dpms = open_ ? open_() : nullptr;
  if (!dpms) return false;
  const auto before = dpms->state();
  if (!before) return false;
  if (!before->enabled) {
    dpms->setEnabled(true);
    enabledBySleep_ = true;
  }
  dpms->forceLevel(DpmsControl::Level::off);
  const auto after = dpms->state();
  return after && after->enabled && after->level == DpmsControl::Level::off;
}

void DisplaySleep::restore() {
  std::lock_guard lock(mutex_);
  if (!enabledBySleep_) return;
  auto dpms = open_ ? open_() : nullptr;
  if (!dpms) return;  // tried again next time
  const auto now = dpms->state();
  if (!now) return;
  if (now->enabled) dpms->setEnabled(false);
  enabledBySleep_ = false;
}

}  // namespace tessaly
