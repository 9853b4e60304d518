#pragma once
// The rate limit of lock-screen unlock: at most `maxAttempts` allowed
// attempts within any `window`. Only allowed attempts are recorded, so a
// refused one does not prolong the wait. Main queue only.

#include <chrono>
#include <deque>

#include "TessalyCore/Support/Executor.h"

namespace tessaly {

struct UnlockLimiter {
  UnlockLimiter(int maxAttempts, Duration window) : maxAttempts(maxAttempts), window(window) {}

  // Forgets attempts that are `window` old or older; then records `now`
  // and answers true when fewer than `maxAttempts` remain.
  bool allow(MonoTime now);
  // Forgets the attempt allow() recorded at `at`, for an attempt that did
  // not count after all; nothing when none was recorded then.
  void giveBack(MonoTime at);

  int maxAttempts;
  Duration window;
  std::deque<MonoTime> attempts;  // oldest first
};

}  // namespace tessaly
