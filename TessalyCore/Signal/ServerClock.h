#pragma once
// The database server's clock as this host reads it: the local wall clock
// plus an offset measured from the server timestamp that a write answered
// (never smoothed; 0 until measured, so the local clock stands in). Belongs
// to the main queue.

#include "TessalyCore/Support/WallClock.h"

namespace tessaly {

class ServerClock {
 public:
  explicit ServerClock(WallClock& local) : local_(local) {}

  // Milliseconds since 1970 on the local clock.
  double localMs() const { return local_.nowMs(); }
  // Milliseconds since 1970 on the server's clock.
  double nowMs() const { return local_.nowMs() + offsetMs_; }
  // The server's clock minus the local one.
  double offsetMs() const { return offsetMs_; }

  // The server stamped `serverMs` on a write sent at local time `sentAtMs`.
  void measured(double serverMs, double sentAtMs) { offsetMs_ = serverMs - sentAtMs; }

 private:
  WallClock& local_;
  double offsetMs_ = 0;
};

}  // namespace tessaly
