#pragma once
// Bytes that a JSON member holds as standard Base64 with padding (the form of
// stored records, unlike the wire's URL-safe values). Decoding requires the
// padding and refuses any other character.

#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Support/Base64URL.h"

namespace tessaly {

struct Base64Bytes {
  Bytes bytes;
  bool operator==(const Base64Bytes&) const = default;
};

namespace json {
template <>
struct Codec<Base64Bytes> {
  static Base64Bytes decode(const Value& v) {
    auto bytes = Base64URL::decodeStandard(Codec<std::string>::decode(v));
    if (!bytes) throw DecodeError("expected standard Base64");
    return Base64Bytes{std::move(*bytes)};
  }
  static void encode(const Base64Bytes& b, Value& out) { out = Base64URL::encodeStandard(b.bytes); }
};
}  // namespace json

}  // namespace tessaly
