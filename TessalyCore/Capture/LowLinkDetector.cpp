#include "TessalyCore/Capture/LowLinkDetector.h"

namespace tessaly {

bool LowLinkDetector::add(std::optional<double> bitsPerSecond) {
  // `!(s > 0)` also turns away a value that is not a number.
  if (!bitsPerSecond || !(*bitsPerSecond > 0)) return false;
  const double s = *bitsPerSecond;
  const bool qualifies = isSlow ? s > fastAbove : s < slowBelow;
  if (!qualifies) {
    run = 0;
    return false;
  }
  ++run;
  if (run >= (isSlow ? fastSamples : slowSamples)) {
    isSlow = !isSlow;
    run = 0;
    return true;
  }
  return false;
}

void LowLinkDetector::reset() {
  isSlow = false;
  run = 0;
}

}  // namespace tessaly
