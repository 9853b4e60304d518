#pragma once
// Keeps the support application to one running copy per user session. A
// second start hands over to the running copy, whose window comes forward,
// and ends before it builds a host or touches the secret store. While the
// running copy is leaving (quitting, or relaunching itself), a new start
// waits until it has let go, so two hosts never announce the same code.
// One Linux implementation (InstanceLockLinux); tests use a fake.

#include <functional>

namespace tessaly::support {

class InstanceGuard {
 public:
  enum class Claim {
    held,        // this is the one running copy
    handedOver,  // another copy runs and brings its window forward: end now
    unanswered,  // another copy holds on but neither answers nor lets go
    unguarded,   // no folder of this user's own to keep the lock in: the rule cannot be kept
  };

  virtual ~InstanceGuard() = default;

  // Claims the session, waiting (bounded, off the main queue) while a
  // leaving copy still holds it. `done` runs once on the main queue. Once
  // held, `show` runs on the main queue whenever a later start asks for the
  // window.
  virtual void claim(std::function<void(Claim)> done, std::function<void()> show) = 0;
  // From now on a later start is told to wait for this copy instead.
  virtual void leaving() = 0;
  // Lets go: the next copy may take over. The program calls it at its very
  // end, once none of its threads runs any more (the process's end lets go
  // too). Safe to call more than once.
  virtual void release() = 0;
};

}  // namespace tessaly::support
