#pragma once
// The log lines of this computer's outgoing connections. The component that
// runs a connection reports its progress as events ({"t": "conn", "step":
// "start" | "connected" | "failed" | "ended", "id", "how"?, "code"?});
// each becomes one line with a level, and the one attempt in progress is
// remembered so that a connection that never came about reads differently
// from one that ended after a while. Malformed events are ignored and
// change nothing. Writing the lines is the owner's business.
//
// A plain value; its owner serialises the calls.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct OutgoingLog {
  struct Line {
    std::string text;
    std::string level;  // "info", "warn" or "error"
    bool operator==(const Line&) const = default;
  };
  // The attempt in progress: the other computer's raw ID and, once
  // connected, when (milliseconds).
  struct Attempt {
    std::string id;
    std::optional<double> connectedAt;
    bool operator==(const Attempt&) const = default;
  };

  // `now`: the time in milliseconds (any epoch); `nameOf`: the display name
  // of a raw computer ID, "" when none is known.
  OutgoingLog(std::function<double()> now, std::function<std::string(const std::string&)> nameOf)
      : now_(std::move(now)), nameOf_(std::move(nameOf)) {}

  // The line of one event; none when it is ignored.
  std::optional<Line> handle(const json::Value& event);
  // Ends the attempt in progress from this side; none without one.
  std::optional<Line> close(const std::string& code);

  const std::optional<Attempt>& current() const { return current_; }

  // The sentence of an end or failure code: the table's, else a code of 1
  // to 40 characters of a-z, 0-9 and "-" itself, else "no reason given".
  static std::string reason(const std::string& code);
  // "42 s", "2 min", "1 h 15 min"; negative or not a number counts as 0,
  // beyond 2^63 - 1 seconds (an infinity too) is held there.
  static std::string duration(double ms);

  static const std::map<std::string, std::string>& how();
  static const std::map<std::string, std::string>& reasons();
  // Codes whose disconnected line is only informational.
  static const std::set<std::string>& calm();

 private:
  Line ended(const std::string& shown, std::optional<double> since, const std::string& code) const;

  std::function<double()> now_;
  std::function<std::string(const std::string&)> nameOf_;
  std::optional<Attempt> current_;
};

}  // namespace tessaly
