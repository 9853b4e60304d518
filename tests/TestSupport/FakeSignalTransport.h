#pragma once
// A signalling channel played by the test, for the host controller and its
// collaborators: it records what the host asks of it (start, stop, every
// message sent, relay-list requests, tokens) and lets the test play the
// channel's side (state reports, messages, relay answers).
//
// Like the real channels it reports on the thread the test plays from (the
// main queue of a VirtualDispatcher): playing a state or a message calls the
// host's callback at once. Relay requests are answered at once when an
// answer is scripted, else kept until the test answers them.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Signal/SignalTransport.h"

namespace tessaly::test {

class FakeSignalTransport final : public SignalTransport {
 public:
  // SignalTransport
  void setOnState(StateCallback callback) override { onState_ = std::move(callback); }
  void setOnMessage(MessageCallback callback) override { onMessage_ = std::move(callback); }
  void start() override;
  void stop() override;
  void send(const SignalMessage& message) override;
  std::optional<std::string> mintViewerToken(const std::string& credentialId) override;
  void revokeViewerToken(const std::string& token) override;
  void relayIceServers(std::vector<IceServerConfig> fallback, RelayDone done) override;
  void warmRelay(std::vector<IceServerConfig> fallback, RelayDone done) override;
  std::optional<std::vector<IceServerConfig>> cachedRelayServers() const override { return cachedServers; }
  std::optional<std::string> relaySeedJSON() const override { return seedJSON; }

  // ---- the channel's side, played by the test ----
  // Reports a state to the host; `ready` also records that the channel is up.
  void play(SignalClient::State state);
  void play(const SignalMessage& message);
  // Goes ready and says "host-ready" with `iceServers`, as a channel does
  // when it has connected.
  void comeUp(std::optional<std::vector<IceServerConfig>> iceServers = std::nullopt);
  // A "viewer-joined" for `session` (provider "anonymous").
  void join(const std::string& session);
  // Answers the oldest relay request still waiting; false when none waits.
  bool answerRelay(std::optional<RelayServers::Result> answer);

  // Relay requests (relayIceServers and warmRelay) get this at once when
  // set; otherwise they wait for answerRelay().
  std::optional<std::optional<RelayServers::Result>> relayAnswer;
  std::optional<std::vector<IceServerConfig>> cachedServers;
  std::optional<std::string> seedJSON;
  // Whether mintViewerToken answers a token ("token-for-" + credential id).
  bool mintsTokens = true;

  // ---- what the host did ----
  int starts = 0;
  int stops = 0;
  bool running = false;
  std::vector<SignalMessage> sent;
  struct RelayRequest {
    std::vector<IceServerConfig> fallback;
    bool warm = false;  // made through warmRelay
  };
  std::vector<RelayRequest> relayRequests;
  std::vector<std::string> minted;
  std::vector<std::string> revoked;

  // The `t` of every message sent, in order.
  std::vector<std::string> sentTypes() const;
  // Messages sent with this `t`.
  std::vector<SignalMessage> sentOf(const std::string& t) const;
  // Forgets what was sent so far.
  void clearSent() { sent.clear(); }
  // Whether the host installed its callbacks.
  bool wired() const { return onState_ && onMessage_; }
  size_t relayWaiting() const { return pending_.size(); }

 private:
  void relay(std::vector<IceServerConfig> fallback, bool warm, RelayDone done);

  StateCallback onState_;
  MessageCallback onMessage_;
  std::vector<RelayDone> pending_;
};

}  // namespace tessaly::test
