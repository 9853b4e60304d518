#pragma once
// What one viewer session used of the link: the bytes both ways and the kind
// of route of the selected candidate pair, the rule that picks the better of
// two figures, and the usage record the database keeps. Pure; any thread.

#include <optional>
#include <string>

#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Signal/SessionHistory.h"
#include "TessalyCore/WebRTC/LinkLog.h"

namespace tessaly {

struct SessionUsage {
  // Upper bound of every byte count and time in the figures and the record
  // (13 digits: milliseconds since 1970 fit).
  static constexpr double maxNumber = 9999999999999.0;
  // Usage records kept per computer.
  static constexpr int keep = 500;

  // The bytes and the route of one session.
  struct Totals {
    double bytesOut = 0;
    double bytesIn = 0;
    std::string route;  // "relay", "same-network", "internet" or "unknown"
    double total() const { return bytesOut + bytesIn; }
    bool operator==(const Totals&) const = default;
  };

  // A byte count or time made whole: missing or not finite is 0, rounded
  // down, at most maxNumber.
  static double clean(std::optional<double> value);
  // The selected pair's figures; nothing without a selected pair or when it
  // knows neither of its byte counts.
  static std::optional<Totals> totals(const std::optional<LinkLog::Snapshot>& snapshot);
  // `final` unless `fallback` carried more bytes; either when the other is
  // absent.
  static std::optional<Totals> best(const std::optional<Totals>& final, const std::optional<Totals>& fallback);
  // The usage record (a JSON object) of a session that began as `info`
  // and ended at `end`; nothing without `info`, with times that are not
  // finite or that run backwards.
  static std::optional<json::Value> record(const std::optional<SessionHistory::Info>& info, double end,
                                           const std::optional<Totals>& totals);
};

}  // namespace tessaly
