#pragma once
// The outcome of one lock-screen unlock command, as the viewer reads it.

#include <string>

namespace tessaly {

enum class UnlockResult {
  ok,          // the screen unlocked after typing
  notLocked,   // the screen was not locked; nothing was typed
  disabled,    // the owner does not allow lock-screen unlock
  tooMany,     // the rate limit refused the attempt
  badText,     // empty, too long, or holding a control character
  failed,      // typed, but the screen stayed locked
};

inline const char* rawValue(UnlockResult result) {
  switch (result) {
    case UnlockResult::ok: return "ok";
    case UnlockResult::notLocked: return "not-locked";
    case UnlockResult::disabled: return "disabled";
    case UnlockResult::tooMany: return "too-many";
    case UnlockResult::badText: return "bad-text";
    case UnlockResult::failed: return "failed";
  }
  return "failed";
}

}  // namespace tessaly
