#pragma once
// The host's temporary password and what the signalling service is told
// about guest access.
//
// Keeps the password (generated with a 600 s life, or fixed: never expires),
// whether guest access by temporary password is on, and the last guest
// announcement. A 5-second tick replaces an expired password and keeps the
// announcement current: "guest-open" with the seconds left (again every
// 240 s while it stays open, so the database's end time never runs out), or
// "guest-closed".
//
// Main queue only. The tick holds the keeper weakly.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Security/GuestAnnouncement.h"
#include "TessalyCore/Security/TempAccess.h"
#include "TessalyCore/Security/TempPassword.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/Support/WallClock.h"

namespace tessaly {

class TempPasswordKeeper : public std::enable_shared_from_this<TempPasswordKeeper> {
 public:
  static constexpr Duration tickInterval = std::chrono::seconds(5);
  // An unchanged open state is announced again after this many seconds.
  static constexpr double reannounceAfter = 240;

  struct Hooks {
    // Sends one announcement to every ready Firebase channel, in order.
    std::function<void(const SignalMessage&)> publish;
    // The end of watch-code access when it is open at `now`, else nothing.
    std::function<std::optional<Date>(Date now)> watchCodeOpenUntil;
    // Told after the password or its state changed.
    std::function<void()> changed;
  };

  // A generated password living 600 s from the clock's now; guest access off.
  static std::shared_ptr<TempPasswordKeeper> make(Executor& main, WallClock& clock, Hooks hooks);
  TempPasswordKeeper(Executor& main, WallClock& clock, Hooks hooks);
  ~TempPasswordKeeper();

  const TempPassword& password() const { return password_; }
  // Makes the password fixed: `digits` (already normalised) for good, never
  // expiring, no failures, no lock. Nothing is announced.
  void fix(std::string digits);

  const TempAccess& access() const { return access_; }
  // Stores the value; when the guest flag changed, announces at once (with
  // force) and then tells `changed`.
  void setAccess(TempAccess access);
  // Stores the value and nothing more.
  void storeAccess(TempAccess access) { access_ = access; }

  const std::optional<GuestAnnouncement>& announced() const { return announced_; }

  // The repeating tick; start() replaces a running one.
  void start();
  void stop();
  bool ticking() const { return timer_.isValid() && !timer_.isCancelled(); }

  // Replaces an expired password (a running lock stays), then announces.
  void tick(Date now);
  // A new password now, ending any lock-out; announces with force.
  void rotate();
  // A wrong temporary password: counts it (the fifth locks guest access for
  // 900 s), announces with force.
  void recordFailure();
  // Announces guest access to the ready Firebase channels when it changed,
  // or always with `force`. Stores the announcement even when none is ready.
  void announce(bool force, Date now);

  Date now() const { return Date::now(clock_); }

 private:
  Executor& main_;
  WallClock& clock_;
  Hooks hooks_;
  TempPassword password_;
  TempAccess access_;
  std::optional<GuestAnnouncement> announced_;
  TaskHandle timer_;
};

}  // namespace tessaly
