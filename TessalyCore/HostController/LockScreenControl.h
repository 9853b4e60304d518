#pragma once
// The screen lock for a signed-in viewer: the watch that tells it when the
// screen locks or unlocks, and lock-screen unlock, which types the password
// the viewer sends at the lock screen when the owner allows it.
//
// An unlock command is answered with exactly one "unlock-result" unless the
// viewer goes first. The checks, in order: "disabled" (the owner does not
// allow it), "not-locked" (not counted), "bad-text", "too-many" (3 attempts
// in 60 s, across sessions). Attempts run one at a time on their own serial
// queue: 800 ms after its turn comes, an attempt reads the lock state again
// and types only while the screen is still locked (else "not-locked", and
// the attempt no longer counts: nothing was typed), then
// reads it every 300 ms up to 14 times: "ok" once it reads unlocked (the
// viewer hears "lock" false first), else "failed". The password is typed
// through the input injector, never kept, logged or sent, and its copies
// are wiped.
//
// Given at construction: the dispatcher, the login session (null: never
// locked), the displays' power management (null: they are not woken before
// typing), and its road.
//
// Threads: main queue; the lock state is read on the global queue (the
// watch) or the unlock queue (attempts), as it may wait for the bus.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "TessalyCore/Features/UnlockLimiter.h"
#include "TessalyCore/Protocol/UnlockResult.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class InputInjector;
class LoginSession;
class PowerAssertions;
class ViewerSession;

class LockScreenControl : public std::enable_shared_from_this<LockScreenControl> {
 public:
  static constexpr Duration watchInterval = std::chrono::seconds(2);
  static constexpr Duration typingDelay = std::chrono::milliseconds(800);
  static constexpr Duration readInterval = std::chrono::milliseconds(300);
  static constexpr int readings = 14;
  static constexpr int maxAttempts = 3;
  static constexpr Duration attemptWindow = std::chrono::seconds(60);
  static constexpr const char* queueLabel = "tessaly.unlock";

  // What the screen lock asks of the host (main queue).
  class Road {
   public:
    virtual ~Road() = default;
    // The primary viewer's current session.
    virtual ViewerSession& current() = 0;
    // Whether the owner allows lock-screen unlock now.
    virtual bool unlockAllowed() = 0;
    // The injector that types the password.
    virtual std::shared_ptr<InputInjector> typingInjector() = 0;
  };

  static std::shared_ptr<LockScreenControl> make(Dispatcher& dispatcher, std::shared_ptr<LoginSession> loginSession,
                                                 std::shared_ptr<PowerAssertions> power, std::weak_ptr<Road> road);
  LockScreenControl(Dispatcher& dispatcher, std::shared_ptr<LoginSession> loginSession,
                    std::shared_ptr<PowerAssertions> power, std::weak_ptr<Road> road);

  void handleUnlock(const std::string& text);
  // Notes the lock state now and reads it every 2 s while the viewer is
  // signed in, telling it of each change; replaces a running watch.
  void startLockWatch();

 private:
  struct Attempt;
  struct Runner;

  void checked(const std::shared_ptr<Attempt>& attempt, bool locked);
  void answer(UnlockResult result);
  void finished(const std::shared_ptr<Attempt>& attempt, UnlockResult result);
  void watchTick(const std::weak_ptr<ViewerSession>& viewerSession);

  Dispatcher& dispatcher_;
  const std::shared_ptr<LoginSession> loginSession_;
  const std::shared_ptr<PowerAssertions> power_;
  const std::weak_ptr<Road> road_;
  UnlockLimiter limiter_{maxAttempts, attemptWindow};
  std::shared_ptr<Runner> runner_;
};

}  // namespace tessaly
