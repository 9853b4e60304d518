#pragma once
// Whether relay (TURN) servers are available, as the host last wrote it to
// the log: "relay: available", or "relay: not available (<reason>)". Each
// relay answer (a session start, or the warm-up ahead of need) is noted; the
// line is written only when the note changed, so a host whose relay service
// keeps failing the same way says so once.
//
// Main queue only; lives as long as the controller.

#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Protocol/IceServerConfig.h"
#include "TessalyCore/WebRTC/RelayServers.h"

namespace tessaly {

class RelayNote {
 public:
  // Notes `result` (logging it when the note changed) and answers the
  // servers to use: the answer's, or `base` when it has none.
  std::vector<IceServerConfig> note(const RelayServers::Result& result, const std::vector<IceServerConfig>& base);

  const std::optional<std::string>& last() const { return last_; }

 private:
  std::optional<std::string> last_;
};

}  // namespace tessaly
