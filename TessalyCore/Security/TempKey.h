#pragma once
// The temporary password's key for one offer, derived once, by whichever
// thread asks first; a thread that asks meanwhile waits for it. The host
// starts the 200000-round derivation as it makes the offer, so the viewer's
// answer is checked while the viewer derives the same key, rather than
// after it.

#include <mutex>
#include <string>
#include <string_view>

#include "TessalyCore/Support/Base64URL.h"

namespace tessaly {

class TempKey {
 public:
  TempKey(std::string password, std::string deviceId, std::string hostNonce);
  // Whether this is the key of that password, device and offer.
  bool isFor(std::string_view password, std::string_view deviceId, std::string_view hostNonce) const;
  // TempPassword::key of the three.
  const Bytes& get();

 private:
  const std::string password_;
  const std::string deviceId_;
  const std::string hostNonce_;
  std::once_flag once_;
  Bytes key_;
};

}  // namespace tessaly
