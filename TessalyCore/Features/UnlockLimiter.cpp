#include "TessalyCore/Features/UnlockLimiter.h"

#include <algorithm>

namespace tessaly {

bool UnlockLimiter::allow(MonoTime now) {
  while (!attempts.empty() && now - attempts.front() >= window) attempts.pop_front();
  if (static_cast<int>(attempts.size()) >= maxAttempts) return false;
  attempts.push_back(now);
  return true;
}

void UnlockLimiter::giveBack(MonoTime at) {
  auto it = std::find(attempts.begin(), attempts.end(), at);
  if (it != attempts.end()) attempts.erase(it);
}

}  // namespace tessaly
