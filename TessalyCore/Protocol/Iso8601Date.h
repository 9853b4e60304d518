#pragma once
// A date that a JSON member holds as ISO 8601 text in UTC with whole seconds
// ("2024-05-01T12:00:00Z"), the form of stored records (the wire carries
// milliseconds instead).

#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Support/Date.h"

namespace tessaly {

struct Iso8601Date {
  Date date;
  bool operator==(const Iso8601Date&) const = default;
};

namespace json {
template <>
struct Codec<Iso8601Date> {
  static Iso8601Date decode(const Value& v) {
    auto date = Date::fromIso8601(Codec<std::string>::decode(v));
    if (!date) throw DecodeError("expected an ISO 8601 date");
    return Iso8601Date{*date};
  }
  static void encode(const Iso8601Date& d, Value& out) { out = d.date.iso8601(); }
};
}  // namespace json

}  // namespace tessaly
