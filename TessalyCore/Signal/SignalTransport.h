#pragma once
// One signalling channel: how the host reaches its viewers before and beside
// the peer connection.
//
// Contract with the user (all calls and callbacks on the main queue):
// - start() begins connecting in the background and returns at once; a second
//   start() while running does nothing.
// - onState gets `connecting` when an attempt begins, `ready` once messages
//   can flow both ways, `offline` whenever the connection is lost (before any
//   retry) and on stop(). A running channel retries by itself.
// - onMessage gets every viewer message and the channel's own "host-ready",
//   "viewer-joined" and "peer-left" (with `session` naming the viewer session).
// - send() is fire-and-forget; what cannot be sent is dropped.
// - stop() ends the connection and any retry and reports `offline`; start()
//   may be called again afterwards.
// The host keeps the channel object alive as long as it uses it.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Signal/ChannelState.h"
#include "TessalyCore/WebRTC/RelayServers.h"

namespace tessaly {

class SignalTransport {
 public:
  using StateCallback = std::function<void(ChannelState)>;
  using MessageCallback = std::function<void(const SignalMessage&)>;

  virtual ~SignalTransport() = default;

  virtual void setOnState(StateCallback callback) = 0;
  virtual void setOnMessage(MessageCallback callback) = 0;

  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void send(const SignalMessage& message) = 0;

  // A capability token for a viewer's credential, or nothing when the channel
  // cannot make one.
  virtual std::optional<std::string> mintViewerToken(const std::string& credentialId) = 0;
  virtual void revokeViewerToken(const std::string& token) = 0;

  using RelayDone = std::function<void(std::optional<RelayServers::Result>)>;

  // The TURN/STUN servers for a new peer connection (`fallback` when none
  // can be had), with the reason word of the answer; nothing from a channel
  // without a relay list. `done` runs once on the main queue (at once when
  // the channel has no list).
  virtual void relayIceServers(std::vector<IceServerConfig> fallback, RelayDone done) { done(std::nullopt); }
  // The channel's cached relay list while it is valid, else nothing.
  virtual std::optional<std::vector<IceServerConfig>> cachedRelayServers() const { return std::nullopt; }
  // The cached relay list as JSON for a viewer page, else nothing.
  virtual std::optional<std::string> relaySeedJSON() const { return std::nullopt; }
  // Fetches the relay list ahead of need; callers may ignore the answer.
  virtual void warmRelay(std::vector<IceServerConfig> fallback, RelayDone done) {
    relayIceServers(std::move(fallback), std::move(done));
  }
};

}  // namespace tessaly

// The relay channel, which declares the state's name (SignalClient::State)
// that the users of every channel know it by.
#include "TessalyCore/Signal/SignalClient.h"
