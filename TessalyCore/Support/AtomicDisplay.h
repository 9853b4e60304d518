#pragma once
// One optional display ID shared between the main queue and other threads;
// each read and each write is one locked step.

#include <cstdint>
#include <mutex>
#include <optional>

namespace tessaly {

class AtomicDisplay {
 public:
  std::optional<uint32_t> value() const {
    std::lock_guard lock(lock_);
    return value_;
  }
  void setValue(std::optional<uint32_t> v) {
    std::lock_guard lock(lock_);
    value_ = v;
  }

 private:
  mutable std::mutex lock_;
  std::optional<uint32_t> value_;
};

}  // namespace tessaly
