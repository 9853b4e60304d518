#pragma once
// A signalling channel's connection state, reported by both channels; known
// to their users as SignalClient::State.

namespace tessaly {

enum class ChannelState { offline, connecting, ready };

inline const char* toString(ChannelState state) {
  switch (state) {
    case ChannelState::offline: return "offline";
    case ChannelState::connecting: return "connecting";
    case ChannelState::ready: return "ready";
  }
  return "?";
}

}  // namespace tessaly
