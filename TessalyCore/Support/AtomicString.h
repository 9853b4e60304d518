#pragma once
// One optional text shared between the main queue and other threads; each
// read and each write is one locked step (there is no compare-and-set).

#include <mutex>
#include <optional>
#include <string>

namespace tessaly {

class AtomicString {
 public:
  std::optional<std::string> value() const {
    std::lock_guard lock(lock_);
    return value_;
  }
  void setValue(std::optional<std::string> v) {
    std::lock_guard lock(lock_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex lock_;
  std::optional<std::string> value_;
};

}  // namespace tessaly
