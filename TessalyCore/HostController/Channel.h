#pragma once
// One signalling channel of the host: its transport and what the host keeps
// about it. Channels are shared objects compared by identity; every field
// belongs to the main queue.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TessalyCore/Protocol/IceServerConfig.h"
#include "TessalyCore/Signal/SignalTransport.h"

namespace tessaly {

struct Channel {
  // In this order: the relay at the host's own relay address, a remote
  // relay with its shared secret, the Firebase database.
  enum class Kind { home, relay, firebase };

  Channel(Kind kind, std::shared_ptr<SignalTransport> client) : kind(kind), client(std::move(client)) {}

  const Kind kind;
  const std::shared_ptr<SignalTransport> client;
  // The STUN/TURN list of the channel's last "host-ready".
  std::vector<IceServerConfig> iceServers;
  // The client reported `ready` and has not reported another state since.
  bool ready = false;
  // The code of the channel's last "error" (relay and Firebase channels).
  std::optional<std::string> lastError;
};

inline const char* toString(Channel::Kind kind) {
  switch (kind) {
    case Channel::Kind::home: return "home";
    case Channel::Kind::relay: return "relay";
    case Channel::Kind::firebase: return "firebase";
  }
  return "?";
}

}  // namespace tessaly
