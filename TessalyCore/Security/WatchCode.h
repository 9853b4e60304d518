#pragma once
// The six-digit code with which further viewers join a running session as
// watchers: valid for one hour, switched off for good after ten wrong proofs.
// Its proof key is the temporary password's (TempPassword::key).
//
// A plain value with no clock: every time-dependent operation takes `now`.

#include <cstdint>
#include <string>

#include "TessalyCore/Support/Date.h"

namespace tessaly {

struct WatchCode {
  static constexpr double lifetime = 3600;
  static constexpr int64_t maxFailures = 10;

  std::string value;
  Date expires;
  int64_t failures = 0;
  bool isOff = false;

  WatchCode(std::string value, Date now) : value(std::move(value)), expires(now + lifetime) {}

  bool isUsable(Date now) const { return !isOff && now < expires; }
  // The tenth failure switches the code off; the count never resets and
  // stops at its maximum.
  void recordFailure();
  void switchOff() { isOff = true; }
  // "123 456" for six characters; any other value unchanged.
  std::string display() const;

  bool operator==(const WatchCode&) const = default;
};

}  // namespace tessaly
