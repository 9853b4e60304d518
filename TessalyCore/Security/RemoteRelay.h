#pragma once
// A relay that can reach this host: its WebSocket address and the secret it
// shares with the host.

#include <string>

#include "TessalyCore/Support/Base64URL.h"

namespace tessaly {

struct RemoteRelay {
  std::string url;
  Bytes secret;

  bool operator==(const RemoteRelay&) const = default;
};

}  // namespace tessaly
