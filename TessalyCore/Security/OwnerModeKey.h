#pragma once
// The key of owner sign-in as a setting: the settings value "ownerModeKey"
// (URL-safe Base64 of 32 bytes) when one is set, else the protocol's fixed
// default that every viewer uses (AuthProof::defaultOwnerModeKey()).

#include "TessalyCore/Host/UserDefaults.h"
#include "TessalyCore/Support/Base64URL.h"

namespace tessaly {

struct OwnerModeKey {
  static constexpr const char* defaultsKey = "ownerModeKey";

  static Bytes defaultValue();
  // The setting, or the default when it is absent; a value that is not 32
  // bytes of URL-safe Base64 is logged and the default used.
  static Bytes current(const UserDefaults& defaults);
};

}  // namespace tessaly
