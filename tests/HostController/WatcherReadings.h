#pragma once
// What the watcher tests read back: the messages a watcher's session was
// sent through the Firebase channel, and the reason its end was logged with.

#include <string>
#include <vector>

#include "TessalyCore/Protocol/SignalMessage.h"
#include "TestSupport/LogCapture.h"

namespace tessaly::test {

// What went to `session`: "notice:<code>", "error:<code>", or the type.
inline std::vector<std::string> saidTo(const std::vector<SignalMessage>& sent, const std::string& session) {
  std::vector<std::string> out;
  for (const auto& m : sent) {
    if (m.session != session) continue;
    if (m.t == "notice" || m.t == "error")
      out.push_back(m.t + ":" + m.code.value_or(""));
    else
      out.push_back(m.t);
  }
  return out;
}

// The last "watcher left: " reason logged.
inline std::string lastWatcherEnd(const LogCapture& log) {
  std::string reason;
  for (const auto& e : log.entries())
    if (e.line.rfind("watcher left: ", 0) == 0) reason = e.line.substr(14);
  return reason;
}

}  // namespace tessaly::test
