#include "TessalyCore/HostController/PeerWiring.h"

#include "TessalyCore/HostController/HostController.h"
#include "TessalyCore/Protocol/ChallengeMessage.h"
#include "TessalyCore/Security/AuthProof.h"
#include "TessalyCore/WebRTC/IceKinds.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

std::shared_ptr<PeerWiring> PeerWiring::make(std::weak_ptr<HostController> host) {
  return std::make_shared<PeerWiring>(std::move(host));
}

void PeerWiring::install(SessionHooks& hooks) {
  std::weak_ptr<PeerWiring> weak = weak_from_this();
  hooks.stopLinkWatch = [weak] {
    if (auto self = weak.lock()) self->stopLinkWatch();
  };
}

bool PeerWiring::mustPair(const Handshake::Accepted& accepted) {
  return !accepted.device && !accepted.isOwner && !accepted.isGuest;
}

std::shared_ptr<HostController> PeerWiring::current(const std::weak_ptr<ViewerSession>& viewerSession) const {
  auto host = host_.lock();
  if (!host || !ViewerSession::live(viewerSession)) return nullptr;
  return host;
}

PeerSession::Handlers PeerWiring::handlers(const std::weak_ptr<ViewerSession>& viewerSession) {
  PeerSession::Handlers h;
  auto host = host_.lock();
  if (!host) return h;
  std::weak_ptr<PeerWiring> weak = weak_from_this();
  // Runs `work` while this object exists and `viewerSession` is live.
  auto guarded = [weak, viewerSession](std::function<void(PeerWiring&)> work) {
    auto self = weak.lock();
    if (self && self->current(viewerSession)) work(*self);
  };

  h.localCandidate = [guarded](const std::string& line, const std::optional<std::string>& url) {
    guarded([&](PeerWiring& self) { self.localCandidate(line, url); });
  };
  h.iceCandidate = [guarded](const SignalMessage& message) {
    guarded([&](PeerWiring& self) { self.iceCandidate(message); });
  };
  h.gatheringComplete = [guarded] { guarded([](PeerWiring& self) { self.logLinkGathering(); }); };
  h.iceState = [guarded, viewerSession](const std::string& state) {
    guarded([&](PeerWiring& self) { self.iceState(viewerSession, state); });
  };
  h.connectionState = [guarded, viewerSession](PeerConnectionState state) {
    Log::info("peer connection state: " + std::to_string(static_cast<int>(state)));
    if (state != PeerConnectionState::failed && state != PeerConnectionState::closed) return;
    const bool failed = state == PeerConnectionState::failed;
    guarded([&](PeerWiring& self) { self.connectionEnded(viewerSession, failed); });
  };
  h.controlOpen = [guarded, viewerSession] { guarded([&](PeerWiring& self) { self.controlOpen(viewerSession); }); };

  // The control-message router makes the handlers of the channel frames.
  const SessionHooks& hooks = host->hooks();
  if (hooks.makeControlHandler) h.controlMessage = hooks.makeControlHandler(viewerSession);
  if (hooks.makeFileHandler) h.fileMessage = hooks.makeFileHandler(viewerSession);
  if (hooks.makePointerHandler) h.pointerMessage = hooks.makePointerHandler();
  return h;
}

void PeerWiring::localCandidate(const std::string& line, const std::optional<std::string>& serverUrl) {
  auto host = host_.lock();
  if (!host) return;
  ViewerSession& v = host->viewer();
  if (v.linkGatheringLogged) return;
  auto kind = IceKinds::type(line);
  if (!kind) return;
  v.linkFirstCandidate.try_emplace(LinkLog::candidateKey(*kind, serverUrl),
                                   v.secondsSinceLinkStart(host->main().now()));
}

void PeerWiring::iceCandidate(const SignalMessage& message) {
  auto host = host_.lock();
  if (!host) return;
  ViewerSession& v = host->viewer();
  if (auto kind = IceKinds::type(message.candidate)) v.iceLocal.insert(*kind);
  v.addrLocal.add(message.candidate);
  v.linkCounts.add(message.candidate);
  if (!v.offerSDP) {
    v.heldCandidates.push_back(message);
    return;
  }
  host->send(message);
}

void PeerWiring::logLinkGathering() {
  auto host = host_.lock();
  if (!host) return;
  ViewerSession& v = host->viewer();
  if (v.linkGatheringLogged) return;
  v.linkGatheringLogged = true;
  v.linkGatherTimeout.cancel();
  v.linkGatherTimeout = TaskHandle();
  Log::info(LinkLog::gatheringLine(v.secondsSinceLinkStart(host->main().now()), v.linkCounts));
  if (auto line = LinkLog::candidatesLine(v.linkFirstCandidate)) Log::info(*line);
}

void PeerWiring::iceState(const std::weak_ptr<ViewerSession>& viewerSession, const std::string& state) {
  auto host = host_.lock();
  if (!host) return;
  ViewerSession& v = host->viewer();
  if (auto line = LinkLog::stateLine(state, v.secondsSinceLinkStart(host->main().now()))) Log::info(*line);
  if (state != "connected" && state != "completed") return;
  host->mark("route");
  if (!v.linkRouteLogged && v.peer && host->hooks().logLinkRoute) host->hooks().logLinkRoute(viewerSession, 0);
  if (!v.linkStatsTimer.isValid()) startLinkStats(viewerSession);
}

void PeerWiring::startLinkStats(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto host = host_.lock();
  if (!host) return;
  ViewerSession& v = host->viewer();
  v.linkStatsTimer.cancel();
  v.linkRate.emplace(host->tempKeeper().now().secondsSince1970);
  v.viewerStats.reset();
  std::weak_ptr<HostController> weakHost = host;
  v.linkStatsTimer = host->main().every(std::chrono::seconds(60), [weakHost, viewerSession] {
    auto h = weakHost.lock();
    if (!h || !ViewerSession::live(viewerSession)) return;
    if (h->hooks().linkStatsTick) h->hooks().linkStatsTick(viewerSession);
  });
}

void PeerWiring::stopLinkWatch() {
  auto host = host_.lock();
  if (!host) return;
  ViewerSession& v = host->viewer();
  v.linkStatsTimer.cancel();
  v.linkStatsTimer = TaskHandle();
  v.linkGatherTimeout.cancel();
  v.linkGatherTimeout = TaskHandle();
}

void PeerWiring::connectionEnded(const std::weak_ptr<ViewerSession>& viewerSession, bool failed) {
  auto host = host_.lock();
  if (!host) return;
  const std::string reason = failed ? "peer connection failed" : "peer connection closed";
  std::weak_ptr<HostController> weakHost = host;
  auto end = [weakHost, viewerSession, reason] {
    auto h = weakHost.lock();
    if (!h || !ViewerSession::live(viewerSession)) return;
    h->send(SignalMessage("drop-viewer"));
    h->endSession(reason);
  };
  if (!failed || host->viewer().gate.value() || !host->hooks().logLinkFailure) {
    end();
    return;
  }
  host->hooks().logLinkFailure(end);
}

void PeerWiring::controlOpen(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto host = host_.lock();
  if (!host) return;
  ViewerSession& v = host->viewer();
  if (!v.accepted) return;
  const Handshake::Accepted accepted = *v.accepted;
  const bool pair = mustPair(accepted);
  const bool login = host->needsLogin(accepted);
  if (v.peer) {
    ChallengeMessage challenge;
    challenge.t = "challenge";
    challenge.proof = AuthProof::compute(accepted.key, AuthProof::Role::host, accepted.context);
    challenge.password = login;
    v.peer->sendJSON(challenge);
  }
  if (pair || login) return;  // "pair" or "login" on the control channel goes on
  const SessionHooks& hooks = host->hooks();
  if (host->isSupport()) {
    if (hooks.askConsent) hooks.askConsent(viewerSession);
  } else if (hooks.becameAuthenticated) {
    hooks.becameAuthenticated(viewerSession);
  }
}

}  // namespace tessaly
