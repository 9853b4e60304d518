#pragma once
// One true-or-false value shared between the main queue and other threads;
// false at creation. Each read and each write is one locked step.

#include <mutex>

namespace tessaly {

class AtomicFlag {
 public:
  bool value() const {
    std::lock_guard lock(lock_);
    return value_;
  }
  void setValue(bool v) {
    std::lock_guard lock(lock_);
    value_ = v;
  }

 private:
  bool value_ = false;
  mutable std::mutex lock_;
};

}  // namespace tessaly
