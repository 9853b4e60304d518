#include "TessalyCore/Support/WallClock.h"

#include <chrono>

namespace tessaly {

double SystemWallClock::nowMs() const {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

SystemWallClock& SystemWallClock::shared() {
  static SystemWallClock clock;
  return clock;
}

}  // namespace tessaly
