#pragma once
// What the history of the database keeps about one viewer session: what is
// known of it when it begins, and the record written when it ends. Pure;
// any thread.

#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Signal/SessionSource.h"

namespace tessaly {

struct SessionHistory {
  // History records kept per computer.
  static constexpr int keep = 50;
  // The longest provider ID and e-mail a record carries, and the cut of a
  // name; all in characters (grapheme clusters).
  static constexpr size_t maxProvider = 16;
  static constexpr size_t maxEmail = 254;
  static constexpr size_t maxName = 64;

  // One session as it began: when, how the viewer signed in, and who it was.
  struct Info {
    double start = 0;  // milliseconds since 1970
    std::string mode;  // "google" for an account's viewer, else a guest
    std::optional<std::string> provider;  // absent or empty: none
    std::optional<std::string> email;     // absent or empty: none
    SessionSource source;
    bool operator==(const Info&) const = default;
  };

  // A guest ("guest") or an account's viewer ("google") that began at `at`.
  static Info begin(bool guest, const std::optional<std::string>& provider, const std::optional<std::string>& email,
                    const SessionSource& source, double at);

  // The history record of a session that ended at `end`: nothing without
  // `info`, or unless `end` is at least its start (a time that is not a
  // number counts as earlier). "start" and "end" are written as given;
  // "provider", "email", "name", "from" and "fromName" only when they fit.
  static std::optional<json::Value> finish(const std::optional<Info>& info, const std::string& name, double end);

  // The keys to delete so that the newest `keep` remain (the one rule of
  // LogPolicy::oldKeys).
  static std::vector<std::string> oldKeys(std::vector<std::string> keys, int keep);
};

}  // namespace tessaly
