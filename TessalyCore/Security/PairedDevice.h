#pragma once
// One paired device: the viewer's device that signs in with its own key.
//
// Stored as a JSON object: "id", "name", "key" (standard Base64 with
// padding), "createdAt" and "lastUsed" (ISO 8601, UTC, whole seconds) and
// "relayToken"; the last two are left out when absent. Reading requires the
// first four, takes the optional two and ignores any other member.

#include <optional>
#include <string>

#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Support/Base64URL.h"
#include "TessalyCore/Support/Date.h"

namespace tessaly {

struct PairedDevice {
  std::string id;    // 22 URL-safe characters (16 random bytes)
  std::string name;  // cleaned, at most 40 characters
  Bytes key;         // 32 random bytes: the device's proof key
  Date createdAt;
  std::optional<Date> lastUsed;
  std::optional<std::string> relayToken;

  bool operator==(const PairedDevice&) const = default;

  json::Value toJson() const;
  // Nothing when a required member is missing or of the wrong form.
  static std::optional<PairedDevice> fromJson(const json::Value& value);
};

}  // namespace tessaly
