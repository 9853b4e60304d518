#include "TessalyCore/HostController/RelayNote.h"

#include "TessalyCore/Support/Log.h"

namespace tessaly {

std::vector<IceServerConfig> RelayNote::note(const RelayServers::Result& result,
                                             const std::vector<IceServerConfig>& base) {
  const std::string text = result.relay ? "available" : "not available (" + result.reason + ")";
  if (last_ != text) {
    last_ = text;
    if (result.relay)
      Log::info("relay: " + text);
    else
      Log::warn("relay: " + text);
  }
  return result.servers.empty() ? base : result.servers;
}

}  // namespace tessaly
