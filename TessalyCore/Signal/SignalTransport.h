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

#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Signal/SignalClient.h"

namespace tessaly {

class SignalTransport {
 public:
  using StateCallback = std::function<void(SignalClient::State)>;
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
};

}  // namespace tessaly
