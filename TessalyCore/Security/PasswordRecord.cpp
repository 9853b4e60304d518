#include "TessalyCore/Security/PasswordRecord.h"

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

namespace {

// Bytes as standard Base64 with padding, the form of the stored items.
struct StandardBase64 {
  Bytes bytes;
};

struct StoredRecord {
  StandardBase64 salt;
  StandardBase64 hash;
  int64_t iterations = 0;
  template <class V>
  void fields(V& v) {
    v("salt", salt);
    v("hash", hash);
    v("iterations", iterations);
  }
};

}  // namespace

namespace json {
template <>
struct Codec<StandardBase64> {
  static StandardBase64 decode(const Value& v) {
    auto bytes = Base64URL::decodeStandard(Codec<std::string>::decode(v));
    if (!bytes) throw DecodeError("expected standard Base64");
    return StandardBase64{std::move(*bytes)};
  }
  static void encode(const StandardBase64& b, Value& out) { out = Base64URL::encodeStandard(b.bytes); }
};
}  // namespace json

std::optional<std::string> PasswordRecord::json() const {
  return json::encode(StoredRecord{{salt}, {hash}, iterations});
}

std::optional<PasswordRecord> PasswordRecord::fromJson(std::string_view text) {
  auto stored = json::decode<StoredRecord>(text);
  if (!stored) return std::nullopt;
  return PasswordRecord{std::move(stored->salt.bytes), std::move(stored->hash.bytes), stored->iterations};
}

}  // namespace tessaly
