#pragma once
// The one form of queues and timers used across the host.
//
// Thread map: the main queue runs the controller, signalling and the session
// features; serial queues ("tessaly.capture", "tessaly.input", ...) each run
// their own work one item at a time in posting order; the global queue runs
// blocking work (hashing, printing, child processes) concurrently.
//
// Two dispatchers exist: AsioDispatcher (real threads, real time; the main
// queue may be the application's own event loop, see MainLoop.h) and
// VirtualDispatcher (everything on the test's thread, time advanced by hand).
//
// Posted work must not throw. Whatever it can fail at, it handles itself and
// reports on a queue of its caller's choosing. A throw that escapes posted
// work is a fault: the dispatcher logs it with the queue's label and ends the
// process (see runPostedWork below), rather than leave a queue in an unknown
// state.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tessaly {

using Duration = std::chrono::nanoseconds;
// Monotonic time of an executor. Only differences are meaningful.
using MonoTime = std::chrono::steady_clock::time_point;

// A cancellable piece of delayed or repeating work. Copies share one state;
// cancel() is safe from any thread and makes the work a no-op if it has not
// started yet (a run already under way finishes).
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}

  void cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  bool isCancelled() const { return !cancelled_ || cancelled_->load(); }
  bool isValid() const { return cancelled_ != nullptr; }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// One queue. Work posted to a serial queue or to the main queue runs one
// item at a time, in order; the global queue may run items concurrently.
class Executor {
 public:
  virtual ~Executor() = default;

  // Runs `work` on this queue as soon as possible. Never runs it inline.
  // `work` must not throw (see the top of this file).
  virtual void post(std::function<void()> work) = 0;

  // Runs `work` on this queue once `delay` has passed. `leeway` lets the
  // queue run it up to that much later, to batch wake-ups.
  virtual TaskHandle postAfter(Duration delay, std::function<void()> work, Duration leeway = Duration::zero()) = 0;

  // Runs `work` every `interval` (first run after one interval) until the
  // handle is cancelled.
  TaskHandle every(Duration interval, std::function<void()> work, Duration leeway = Duration::zero());

  // The monotonic time of this queue's clock.
  virtual MonoTime now() const = 0;

  // True when called from work running on this queue.
  virtual bool isCurrent() const = 0;

  virtual const std::string& label() const = 0;
};

// Runs one item of posted work for `queue`. An exception that escapes it is
// logged with the queue's label and ends the process with a message on
// standard error. For dispatcher implementations.
void runPostedWork(const Executor& queue, const std::function<void()>& work) noexcept;

class WallClock;

// The queues of one process.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual Executor& main() = 0;
  virtual Executor& global() = 0;
  // A new serial queue. The queue lives as long as the returned pointer;
  // work still pending when it goes is dropped.
  virtual std::shared_ptr<Executor> makeSerial(const std::string& label) = 0;
  virtual WallClock& wallClock() = 0;
};

}  // namespace tessaly
