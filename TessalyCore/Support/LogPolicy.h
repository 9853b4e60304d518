#pragma once
// The pure rules of log upload: how a line is cleaned before it leaves the
// machine, the sortable key of an uploaded line, and which entries a store of
// such lines deletes to keep its newest ones.
//
// Every operation is callable from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

struct LogPolicy {
  static constexpr int keep = 300;         // entries a store keeps per host
  static constexpr int maxMessage = 200;   // longest message, in characters
  static constexpr int maxQueue = 100;     // longest queue of unsent lines
  static constexpr int perMinute = 60;     // most lines queued in any 60 seconds
  static constexpr double repeatMs = 5000; // the same message is not queued again within this
  // The most of a line (UTF-16 units, after blanks are collapsed) that the
  // masking expressions look at, so a long line costs no more than this
  // much; well above maxMessage, so masking still comes before the cut.
  static constexpr int maxScanned = 1000;

  struct Prepared {
    std::string level;
    std::string message;
    bool operator==(const Prepared&) const = default;
  };

  // Cleans one line: whitespace runs become single blanks, lines starting
  // with "rtc:", "QZ-STATS" or debug (any case, bracket optional) are dropped,
  // runs of 32 or more token characters become "[hidden]", e-mail addresses
  // "[address]", and a message longer than `maxMessage` characters (grapheme
  // clusters) is cut to 199 and "…". A line longer than `maxScanned` is
  // first cut there, and back to the start of the word the cut falls in
  // (letters, digits, marks and "_.+-@", the characters of tokens and
  // addresses), so no token or address is masked in part; "…" marks that
  // cut. The level stays when it is "info",
  // "warn" or "error"; otherwise it is "error" for a line that reads like a
  // problem and "info" for any other. Nothing when the line is dropped.
  static std::optional<Prepared> prepare(std::string_view line, const std::optional<std::string>& level);

  // 13 base-36 characters: the last 9 digits of the whole milliseconds, the
  // counter modulo 1296 in 2 digits, and two digits picked by `random`. Keys
  // sort by time, then by counter. A time that is negative or not finite
  // counts as 0.
  static std::string lineKey(double timeMs, int64_t count, const std::function<uint64_t()>& random);

  // The keys to delete so that the newest `keep` remain: the first
  // (count - keep) keys in ascending order.
  static std::vector<std::string> oldKeys(std::vector<std::string> keys, int keep);
};

}  // namespace tessaly
