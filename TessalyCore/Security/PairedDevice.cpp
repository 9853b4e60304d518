#include "TessalyCore/Security/PairedDevice.h"

#include "TessalyCore/Protocol/Base64Bytes.h"
#include "TessalyCore/Protocol/Iso8601Date.h"

namespace tessaly {

namespace {

struct StoredDevice {
  std::string id;
  std::string name;
  Base64Bytes key;
  Iso8601Date createdAt;
  std::optional<Iso8601Date> lastUsed;
  std::optional<std::string> relayToken;
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("name", name);
    v("key", key);
    v("createdAt", createdAt);
    v("lastUsed", lastUsed);
    v("relayToken", relayToken);
  }
};

}  // namespace

json::Value PairedDevice::toJson() const {
  StoredDevice s{id, name, {key}, {createdAt}, std::nullopt, relayToken};
  if (lastUsed) s.lastUsed = Iso8601Date{*lastUsed};
  return json::toValue(s);
}

std::optional<PairedDevice> PairedDevice::fromJson(const json::Value& value) {
  try {
    auto s = json::fromValue<StoredDevice>(value);
    PairedDevice d{std::move(s.id), std::move(s.name), std::move(s.key.bytes), s.createdAt.date, std::nullopt,
                   std::move(s.relayToken)};
    if (s.lastUsed) d.lastUsed = s.lastUsed->date;
    return d;
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace tessaly
