#include "TessalyCore/Support/VirtualDispatcher.h"

namespace tessaly {

namespace {
thread_local const Executor* tCurrent = nullptr;
}

class VirtualDispatcher::Queue final : public Executor {
 public:
  Queue(VirtualDispatcher& owner, std::string label, bool owned)
      : owner_(owner), label_(std::move(label)), alive_(owned ? nullptr : std::make_shared<bool>(true)) {}

  void post(std::function<void()> work) override {
    owner_.enqueue(this, alive_, alive_ != nullptr, owner_.now(), nullptr, std::move(work));
  }
  TaskHandle postAfter(Duration delay, std::function<void()> work, Duration) override {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    if (delay < Duration::zero()) delay = Duration::zero();
    owner_.enqueue(this, alive_, alive_ != nullptr, owner_.now() + delay, flag, std::move(work));
    return TaskHandle(flag);
  }
  MonoTime now() const override { return owner_.now(); }
  bool isCurrent() const override { return tCurrent == this; }
  const std::string& label() const override { return label_; }

 private:
  VirtualDispatcher& owner_;
  std::string label_;
  std::shared_ptr<bool> alive_;
};

class VirtualDispatcher::Clock final : public WallClock {
 public:
  Clock(VirtualDispatcher& owner, double startMs) : owner_(owner), offsetMs_(startMs) {}
  double nowMs() const override {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(owner_.elapsed()).count();
    return offsetMs_.load() + static_cast<double>(ns) / 1e6;
  }
  void shift(double ms) { offsetMs_.store(offsetMs_.load() + ms); }

 private:
  VirtualDispatcher& owner_;
  std::atomic<double> offsetMs_;
};

VirtualDispatcher::VirtualDispatcher(double startWallMs)
    : main_(std::make_unique<Queue>(*this, "main", true)),
      global_(std::make_unique<Queue>(*this, "global", true)),
      clock_(std::make_unique<Clock>(*this, startWallMs)) {}

VirtualDispatcher::~VirtualDispatcher() {
  std::multimap<std::pair<MonoTime, uint64_t>, Item> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(items_);
  }
  // `dropped` releases the closures outside the lock.
}

Executor& VirtualDispatcher::main() { return *main_; }
Executor& VirtualDispatcher::global() { return *global_; }
WallClock& VirtualDispatcher::wallClock() { return *clock_; }

std::shared_ptr<Executor> VirtualDispatcher::makeSerial(const std::string& label) {
  return std::make_shared<Queue>(*this, label, false);
}

MonoTime VirtualDispatcher::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Duration VirtualDispatcher::elapsed() const { return now() - MonoTime{}; }

void VirtualDispatcher::shiftWallClock(double ms) { clock_->shift(ms); }

void VirtualDispatcher::enqueue(Queue* q, std::weak_ptr<bool> alive, bool tracked, MonoTime due,
                                std::shared_ptr<std::atomic<bool>> cancelled, std::function<void()> work) {
  // Notified under the lock: a test thread that wakes for this item may end
  // the test and destroy the dispatcher as soon as it can take the lock.
  std::lock_guard lock(mutex_);
  uint64_t seq = seq_++;
  items_.emplace(std::make_pair(due, seq), Item{due, seq, std::move(alive), tracked, std::move(cancelled), q, std::move(work)});
  posted_.notify_all();
}

bool VirtualDispatcher::runNext(MonoTime limit) {
  Item item;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return false;
    auto it = items_.begin();
    if (it->first.first > limit) return false;
    item = std::move(it->second);
    items_.erase(it);
    if (item.due > now_) now_ = item.due;
  }
  if (item.cancelled && item.cancelled->load()) return true;
  if (item.tracked && item.alive.expired()) return true;
  const Executor* previous = tCurrent;
  tCurrent = item.queue;
  runPostedWork(*item.queue, item.work);
  tCurrent = previous;
  return true;
}

size_t VirtualDispatcher::runUntilIdle() {
  size_t n = 0;
  while (runNext(now())) ++n;
  return n;
}

size_t VirtualDispatcher::advance(Duration d) {
  MonoTime target = now() + d;
  size_t n = 0;
  while (runNext(target)) ++n;
  std::lock_guard lock(mutex_);
  if (now_ < target) now_ = target;
  return n;
}

size_t VirtualDispatcher::runAll(Duration limit) {
  MonoTime target = now() + limit;
  size_t n = 0;
  while (runNext(target)) ++n;
  return n;
}

bool VirtualDispatcher::waitForWork(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    bool ready = posted_.wait_for(lock, timeout, [&] {
      return !items_.empty() && items_.begin()->first.first <= now_;
    });
    if (!ready) return false;
  }
  runUntilIdle();
  return true;
}

size_t VirtualDispatcher::pending() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace tessaly
