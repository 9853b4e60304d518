/*
 * Counts wrong proofs up to the largest int64_t value and switches the code off once the count
 * reaches maxFailures. The grouped form of the code comes from TempPassword::display.
 */
#include "TessalyCore/Security/WatchCode.h"

#include <limits>

#include "TessalyCore/Security/TempPassword.h"

namespace tessaly {

void WatchCode::recordFailure() {
  if (failures < std::numeric_limits<int64_t>::max()) ++failures;
  // The test uses >= rather than ==, so the code stays off even when later failures arrive after
  // the tenth.
  if (failures >= maxFailures) isOff = true;
}

std::string WatchCode::display() const { return TempPassword::display(value); }

}  // namespace tessaly
