#include "TessalyCore/HostController/KeepAwake.h"

namespace tessaly {

KeepAwake::KeepAwake(std::shared_ptr<PowerAssertions> power) : power_(std::move(power)) {}

KeepAwake::~KeepAwake() {
  letGo(system_);
  letGo(display_);
}

bool KeepAwake::holdSystemAwake(bool on) {
  return hold(system_, on, PowerAssertions::Kind::systemIdleSleep, systemName);
}

bool KeepAwake::holdDisplayAwake(bool on) {
  return hold(display_, on, PowerAssertions::Kind::displayIdleSleep, displayName);
}

void KeepAwake::wakeDisplay() {
  if (power_) power_->declareUserActivity(activityName);
}

bool KeepAwake::hold(Assertion& assertion, bool on, PowerAssertions::Kind kind, const char* name) {
  if (on == assertion.held) return true;
  if (!on) {
    letGo(assertion);
    return true;
  }
  auto id = power_ ? power_->create(kind, name) : std::nullopt;
  if (!id) return false;
  assertion.id = *id;
  assertion.held = true;
  return true;
}

void KeepAwake::letGo(Assertion& assertion) {
  if (!assertion.held) return;
  if (power_) power_->release(assertion.id);
  assertion.id = 0;
  assertion.held = false;
}

}  // namespace tessaly
