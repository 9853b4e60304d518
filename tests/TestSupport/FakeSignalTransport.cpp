#include "TestSupport/FakeSignalTransport.h"

namespace tessaly::test {

void FakeSignalTransport::start() {
  ++starts;
  running = true;
}

void FakeSignalTransport::stop() {
  ++stops;
  running = false;
}

void FakeSignalTransport::send(const SignalMessage& message) { sent.push_back(message); }

std::optional<std::string> FakeSignalTransport::mintViewerToken(const std::string& credentialId) {
  if (!mintsTokens) return std::nullopt;
  minted.push_back("token-for-" + credentialId);
  return minted.back();
}

void FakeSignalTransport::revokeViewerToken(const std::string& token) { revoked.push_back(token); }

void FakeSignalTransport::relayIceServers(std::vector<IceServerConfig> fallback, RelayDone done) {
  relay(std::move(fallback), false, std::move(done));
}

void FakeSignalTransport::warmRelay(std::vector<IceServerConfig> fallback, RelayDone done) {
  relay(std::move(fallback), true, std::move(done));
}

void FakeSignalTransport::relay(std::vector<IceServerConfig> fallback, bool warm, RelayDone done) {
  relayRequests.push_back({std::move(fallback), warm});
  if (relayAnswer) {
    if (done) done(*relayAnswer);
    return;
  }
  pending_.push_back(std::move(done));
}

bool FakeSignalTransport::answerRelay(std::optional<RelayServers::Result> answer) {
  if (pending_.empty()) return false;
  auto done = std::move(pending_.front());
  pending_.erase(pending_.begin());
  if (done) done(std::move(answer));
  return true;
}

void FakeSignalTransport::play(SignalClient::State state) {
  if (onState_) onState_(state);
}

void FakeSignalTransport::play(const SignalMessage& message) {
  if (onMessage_) onMessage_(message);
}

void FakeSignalTransport::comeUp(std::optional<std::vector<IceServerConfig>> iceServers) {
  play(SignalClient::State::ready);
  SignalMessage ready("host-ready");
  ready.iceServers = std::move(iceServers);
  play(ready);
}

void FakeSignalTransport::join(const std::string& session) {
  SignalMessage joined("viewer-joined");
  joined.session = session;
  joined.provider = "anonymous";
  play(joined);
}

std::vector<std::string> FakeSignalTransport::sentTypes() const {
  std::vector<std::string> out;
  for (const auto& m : sent) out.push_back(m.t);
  return out;
}

std::vector<SignalMessage> FakeSignalTransport::sentOf(const std::string& t) const {
  std::vector<SignalMessage> out;
  for (const auto& m : sent)
    if (m.t == t) out.push_back(m);
  return out;
}

}  // namespace tessaly::test
