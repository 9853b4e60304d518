#pragma once
// A login session whose screen-lock state the test sets (none: unknown).

#include <mutex>
#include <optional>

#include "TessalyCore/Platform/LoginSession.h"

namespace tessaly::test {

class FakeLoginSession final : public LoginSession {
 public:
  ScreenLock screenLock() override {
    std::lock_guard lock(mutex);
    if (!locked) return ScreenLock::unknown;
    return *locked ? ScreenLock::locked : ScreenLock::unlocked;
  }
  std::mutex mutex;
  std::optional<bool> locked;
};

}  // namespace tessaly::test
