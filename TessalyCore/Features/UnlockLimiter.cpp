#include "TessalyCore/Features/UnlockLimiter.h"

namespace tessaly {

bool UnlockLimiter::allow(MonoTime now) {
  while (!attempts.empty() && now - attempts.front() >= window) attempts.pop_front();
  if (static_cast<int>(attempts.size()) >= maxAttempts) return false;
  attempts.push_back(now);
  return true;
}

}  // namespace tessaly
