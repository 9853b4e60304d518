#pragma once
// Wall time in milliseconds since 1970-01-01 00:00 UTC, as the wire carries it.

#include <atomic>

namespace tessaly {

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual double nowMs() const = 0;
};

class SystemWallClock final : public WallClock {
 public:
  double nowMs() const override;
  static SystemWallClock& shared();
};

// A clock that tests set and advance by hand.
class ManualWallClock final : public WallClock {
 public:
  explicit ManualWallClock(double startMs = 1.7e12) : ms_(startMs) {}
  double nowMs() const override { return ms_.load(); }
  void set(double ms) { ms_.store(ms); }
  void advance(double ms) { ms_.store(ms_.load() + ms); }

 private:
  std::atomic<double> ms_;
};

}  // namespace tessaly
