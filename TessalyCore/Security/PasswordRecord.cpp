#include "TessalyCore/Security/PasswordRecord.h"

#include "TessalyCore/Protocol/Base64Bytes.h"
#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

namespace {

struct StoredRecord {
  Base64Bytes salt;
  Base64Bytes hash;
  int64_t iterations = 0;
  template <class V>
  void fields(V& v) {
    v("salt", salt);
    v("hash", hash);
    v("iterations", iterations);
  }
};

}  // namespace

std::optional<std::string> PasswordRecord::json() const {
  return json::encode(StoredRecord{{salt}, {hash}, iterations});
}

std::optional<PasswordRecord> PasswordRecord::fromJson(std::string_view text) {
  auto stored = json::decode<StoredRecord>(text);
  if (!stored) return std::nullopt;
  return PasswordRecord{std::move(stored->salt.bytes), std::move(stored->hash.bytes), stored->iterations};
}

}  // namespace tessaly
