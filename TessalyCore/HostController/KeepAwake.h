#pragma once
// Holds the two power assertions of a host: the machine kept from idle sleep
// while it waits for viewers, and the display kept on while a viewer is
// connected; and wakes a sleeping display once on request. Each hold answers
// whether the wish is now in force; a refused assertion is not held, so the
// next hold tries again. Destruction lets go of whatever is still held.
// Main queue only; no lock.

#include <memory>

#include "TessalyCore/Platform/PowerAssertions.h"

namespace tessaly {

class KeepAwake {
 public:
  static constexpr const char* systemName = "Pellora is waiting for remote connections";
  static constexpr const char* displayName = "Pellora has a remote viewer connected";
  static constexpr const char* activityName = "Pellora remote session";

  explicit KeepAwake(std::shared_ptr<PowerAssertions> power);
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  bool holdSystemAwake(bool on);
  bool holdDisplayAwake(bool on);
  bool displayHeld() const { return display_.held; }
  // Declares local user activity once; nothing is kept.
  void wakeDisplay();

 private:
  struct Assertion {
    bool held = false;
    PowerAssertions::Id id = 0;
  };
  bool hold(Assertion& assertion, bool on, PowerAssertions::Kind kind, const char* name);
  void letGo(Assertion& assertion);

  std::shared_ptr<PowerAssertions> power_;
  Assertion system_;
  Assertion display_;
};

}  // namespace tessaly
