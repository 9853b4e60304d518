#pragma once
// The local log of incoming sessions: when each began and ended, at most
// the newest 50, oldest first. A plain value: its owner keeps it (as JSON,
// {"records": [{"id", "start", "end"?}, ...]}) wherever it keeps its
// settings. A new session closes any record still open with a duration of 0.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessalyCore/Remote/SessionRecord.h"
#include "TessalyCore/Support/Expected.h"

namespace tessaly {

struct SessionLog {
  static constexpr size_t limit = 50;

  std::vector<SessionRecord> records;  // oldest first

  // A new open record at `time` (milliseconds since 1970); earlier open
  // records end at their own start; the oldest beyond `limit` go.
  void began(double time);
  // Every open record ends at `time`.
  void ended(double time);
  std::vector<SessionRecord> newestFirst() const;

  // "42 s", "5 min", "1 h 05 min"; negative or not a number counts as 0,
  // beyond 2^63 - 1 seconds (an infinity too) is held there.
  static std::string durationText(double seconds);

  // Nothing when a time is not finite.
  std::optional<std::string> json() const;
  // A clear error when "records" is missing, a record lacks "id" or
  // "start", a member has the wrong type, or an "id" is not a UUID.
  static Expected<SessionLog> decode(std::string_view text);

  template <class V>
  void fields(V& v) {
    v("records", records);
  }
  bool operator==(const SessionLog&) const = default;
};

}  // namespace tessaly
