#pragma once
// The WebSocket relay channel. Only its connection state is declared so far;
// both signalling channels report it.

namespace tessaly {

class SignalClient {
 public:
  // A channel's connection state.
  enum class State { offline, connecting, ready };
};

inline const char* toString(SignalClient::State state) {
  switch (state) {
    case SignalClient::State::offline: return "offline";
    case SignalClient::State::connecting: return "connecting";
    case SignalClient::State::ready: return "ready";
  }
  return "?";
}

}  // namespace tessaly
