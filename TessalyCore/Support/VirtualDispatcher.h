#pragma once
// A dispatcher whose queues all run on the thread that drives it, in virtual
// time: deadlines of minutes are reached by advance() at once and in a fixed
// order. Work may be posted from any thread; it only runs inside
// runUntilIdle() / advance() / runFor().

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/Support/WallClock.h"

namespace tessaly {

class VirtualDispatcher final : public Dispatcher {
 public:
  // `startWallMs`: the wall time at virtual time zero.
  explicit VirtualDispatcher(double startWallMs = 1.7e12);
  ~VirtualDispatcher() override;

  Executor& main() override;
  Executor& global() override;
  std::shared_ptr<Executor> makeSerial(const std::string& label) override;
  WallClock& wallClock() override;

  MonoTime now() const;
  Duration elapsed() const;

  // Runs every item that is due now, including items they post for now.
  // Returns how many ran.
  size_t runUntilIdle();
  // Moves time forward by `d`, running each item at its due time in order.
  size_t advance(Duration d);
  // Runs items at their due times until none is left or `limit` has passed.
  size_t runAll(Duration limit = std::chrono::hours(24));
  // Waits (real time, up to `timeout`) until work has been posted from
  // another thread, then runs what is due. For tests that wait on real
  // threads handing work to a virtual queue.
  bool waitForWork(std::chrono::milliseconds timeout);

  // Number of items waiting (cancelled timers included until they are due).
  size_t pending() const;

  // Moves the wall clock alone, leaving monotonic time where it is.
  void shiftWallClock(double ms);

 private:
  class Queue;
  class Clock;
  struct Item {
    MonoTime due;
    uint64_t seq;
    std::weak_ptr<bool> alive;  // empty for queues that live as long as the dispatcher
    bool tracked;
    std::shared_ptr<std::atomic<bool>> cancelled;
    Queue* queue;
    std::function<void()> work;
  };
  void enqueue(Queue* q, std::weak_ptr<bool> alive, bool tracked, MonoTime due,
               std::shared_ptr<std::atomic<bool>> cancelled, std::function<void()> work);
  bool runNext(MonoTime limit);

  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::multimap<std::pair<MonoTime, uint64_t>, Item> items_;
  uint64_t seq_ = 0;
  MonoTime now_{};
  std::unique_ptr<Queue> main_;
  std::unique_ptr<Queue> global_;
  std::unique_ptr<Clock> clock_;
};

}  // namespace tessaly
