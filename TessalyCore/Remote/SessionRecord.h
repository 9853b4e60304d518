#pragma once
// One incoming session in the local session log: its identity, when it
// began and, once it has ended, when it ended. Times are milliseconds since
// 1970; durations are seconds.

#include <optional>
#include <string>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct SessionRecord {
  std::string id;  // a UUID as canonical lower-case text
  double start = 0;
  std::optional<double> end;  // none while the session is open

  bool isOpen() const { return !end.has_value(); }
  // (end, or `now` while open) minus start, in seconds; 0 when negative or
  // not a number, held at 2^63 - 1 seconds beyond that.
  double duration(double now) const;

  // A fresh version-4 UUID from the system's secure random generator.
  static std::string newId();
  // Whether a text is a UUID (8-4-4-4-12 hexadecimal digits, either case).
  static bool isUUID(const std::string& text);

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("start", start);
    v("end", end);
  }
  bool operator==(const SessionRecord&) const = default;
};

}  // namespace tessaly
