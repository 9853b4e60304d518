#include "TessalyCore/Security/OwnerModeKey.h"

#include "TessalyCore/Security/AuthProof.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

Bytes OwnerModeKey::defaultValue() { return AuthProof::defaultOwnerModeKey(); }

Bytes OwnerModeKey::current(const UserDefaults& defaults) {
  auto value = defaults.value(defaultsKey);
  if (!value) return defaultValue();
  if (value->is_string()) {
    if (auto key = Base64URL::decode(value->get<std::string>()); key && key->size() == 32) return *key;
  }
  Log::warn(std::string("settings: \"") + defaultsKey + "\" is not 32 bytes of URL-safe Base64; the default is used");
  return defaultValue();
}

}  // namespace tessaly
