#pragma once
// A count-down latch whose wait gives up after a bound, so that a fault
// fails the test with a message instead of hanging the run. Tests wait on
// events with it, never on the passing of time.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessaly::test {

class Latch {
 public:
  explicit Latch(int count) : count_(count) {}

  void countDown() {
    std::lock_guard lock(mutex_);
    if (count_ > 0 && --count_ == 0) reached_.notify_all();
  }

  // True once the count has reached zero; false when it has not within `limit`.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return reached_.wait_for(lock, limit, [&] { return count_ == 0; });
  }

  bool reached() {
    std::lock_guard lock(mutex_);
    return count_ == 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  int count_;
};

}  // namespace tessaly::test
