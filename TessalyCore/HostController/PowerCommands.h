#pragma once
// The signed-in primary viewer's "power" commands: lock the screen, put the
// displays to sleep, wake them, or ask the application's owner to restart
// it. Each command is answered with one "power-result" carrying the
// viewer's text as it came; a command of a session that ended before its
// answer was ready is not answered, neither to that viewer nor to the next.
//
// - "lock": answered at once when the screen is locked already; else it
//   needs permission for synthetic input (the reason "needs-accessibility"
//   otherwise), asks the login session's locker to lock and watches the
//   lock state, reading it every 300 ms up to 10 times: "ok" at the first
//   locked reading, followed by "lock" {locked true}, "failed" after the
//   tenth. Every reading is a bus call, made on the global queue.
// - "display-off": the displays put to sleep on the global queue; "failed"
//   when they are not asleep afterwards.
// - "display-on": user activity declared (which wakes the displays), and
//   the displays' power management given back the setting "display-off"
//   found (a desktop that had it switched off gets it off again, so that
//   its screen does not blank on the server's time-outs); ok at once. The
//   end of the session gives it back too.
// - "restart-app": ok at once, and the owner's restart callback 0.5 s later
//   while the road lives, whatever happened to the session.
//
// Display power changes in the order they were asked for: a wake or a
// give-back asked while a sleep is still under way waits for that sleep to
// return and runs then, on the main queue, so that a late sleep never
// leaves the displays forced off. A sleep keeps the commands alive until it
// returned, for whatever waits behind it; the viewer who asked is answered
// only while its session lasts.
//
// Given at construction: the dispatcher, the login session (null: never
// locked), the displays' power management (null: none) and the question
// whether input may be injected (none: never), and its road.
//
// Threads: main queue; the readings and the system actions on the global
// queue, whose results come back tagged with the viewer's session.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class LoginSession;
class PowerAssertions;
class ViewerSession;

class PowerCommands : public std::enable_shared_from_this<PowerCommands> {
 public:
  static constexpr Duration lockReadingInterval = std::chrono::milliseconds(300);
  static constexpr int lockReadings = 10;
  static constexpr Duration restartDelay = std::chrono::milliseconds(500);

  // What the commands ask of the host (main queue).
  class Road {
   public:
    virtual ~Road() = default;
    // The primary viewer's current session.
    virtual ViewerSession& current() = 0;
    // Asks the owning application to restart itself.
    virtual void restartApp() = 0;
  };

  static std::shared_ptr<PowerCommands> make(Dispatcher& dispatcher, std::shared_ptr<LoginSession> loginSession,
                                             std::shared_ptr<PowerAssertions> power,
                                             std::function<bool()> inputTrusted, std::weak_ptr<Road> road);
  PowerCommands(Dispatcher& dispatcher, std::shared_ptr<LoginSession> loginSession,
                std::shared_ptr<PowerAssertions> power, std::function<bool()> inputTrusted, std::weak_ptr<Road> road);

  // One "power" command with the viewer's text ("" when it sent none).
  void handlePower(const std::string& text);
  // Gives the displays' power management back what "display-off" changed.
  void restoreDisplayPower();

 private:
  // What the watch after a lock request carries between its readings on
  // the global queue: nothing that would keep the host alive there.
  struct LockWatch {
    Executor* global = nullptr;
    Executor* main = nullptr;
    std::shared_ptr<LoginSession> session;
    std::weak_ptr<PowerCommands> commands;
    std::string text;
    std::weak_ptr<ViewerSession> viewerSession;
  };

  void lock(const std::string& text, const std::weak_ptr<ViewerSession>& viewerSession);
  // Runs `step` now, or after the display sleeps asked for before it.
  void displayStep(std::function<void()> step);
  void sleepDisplays(const std::string& text, const std::weak_ptr<ViewerSession>& viewerSession);
  // A display sleep returned: answers its viewer and runs what waited.
  void slept(const std::string& text, const std::weak_ptr<ViewerSession>& viewerSession, bool asleep);
  // Reading `reading` (1 to 10) of the lock watch, 300 ms after the last.
  static void readLater(const std::shared_ptr<const LockWatch>& watch, int reading);
  void lockWatched(const std::string& text, bool locked);
  void answer(const std::string& text, bool ok, std::optional<std::string> reason = std::nullopt);

  Dispatcher& dispatcher_;
  const std::shared_ptr<LoginSession> loginSession_;
  const std::shared_ptr<PowerAssertions> power_;
  const std::function<bool()> inputTrusted_;
  const std::weak_ptr<Road> road_;
  // A display sleep is under way on the global queue; the display steps
  // asked for since wait here, in order.
  bool sleeping_ = false;
  std::deque<std::function<void()>> afterSleep_;
};

}  // namespace tessaly
