#pragma once
// The kinds of ICE candidates ("host", "srflx", "prflx", "relay") and the
// summary line of a link on which no route worked.

#include <optional>
#include <set>
#include <string>

#include "TessalyCore/WebRTC/LinkLog.h"

namespace tessaly {

struct IceKinds {
  // The word after "typ" in a candidate line, when it is one of the four kinds.
  static std::optional<std::string> type(const std::optional<std::string>& line);

  // Absent when either side offered a relay.
  static std::optional<std::string> failureLine(double seconds, const std::set<std::string>& local,
                                                const std::set<std::string>& remote,
                                                const std::optional<LinkLog::Checks>& checks);

 private:
  static std::string list(const std::set<std::string>& kinds);
};

}  // namespace tessaly
