#include "TessalyCore/HostController/PeerWiring.h"

#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/Protocol/ChallengeMessage.h"
#include "TessalyCore/Security/AuthProof.h"
#include "TessalyCore/WebRTC/IceKinds.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

PeerWiring::PeerWiring(Dispatcher& dispatcher, bool support, std::weak_ptr<Road> road)
    : dispatcher_(dispatcher), support_(support), road_(std::move(road)) {}

bool PeerWiring::mustPair(const Handshake::Accepted& accepted) {
  return !accepted.device && !accepted.isOwner && !accepted.isGuest;
}

std::shared_ptr<PeerWiring::Road> PeerWiring::road(const std::weak_ptr<ViewerSession>& viewerSession) const {
  auto road = road_.lock();
  if (!road || !ViewerSession::live(viewerSession)) return nullptr;
  return road;
}

PeerSession::Handlers PeerWiring::handlers(const std::weak_ptr<ViewerSession>& viewerSession) {
  PeerSession::Handlers h;
  auto road = road_.lock();
  if (!road) return h;
  std::weak_ptr<PeerWiring> weak = weak_from_this();
  // Runs `work` while this object exists and `viewerSession` is live.
  auto guarded = [weak, viewerSession](std::function<void(PeerWiring&)> work) {
    auto self = weak.lock();
    if (self && self->road(viewerSession)) work(*self);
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
  h.controlMessage = road->makeControlHandler(viewerSession);
  h.fileMessage = road->makeFileHandler(viewerSession);
  h.pointerMessage = road->makePointerHandler(viewerSession);
  return h;
}

void PeerWiring::localCandidate(const std::string& line, const std::optional<std::string>& serverUrl) {
  auto road = road_.lock();
  if (!road) return;
  ViewerSession& v = road->current();
  if (v.linkGatheringLogged) return;
  auto kind = IceKinds::type(line);
  if (!kind) return;
  v.linkFirstCandidate.try_emplace(LinkLog::candidateKey(*kind, serverUrl),
                                   v.secondsSinceLinkStart(dispatcher_.main().now()));
}

void PeerWiring::iceCandidate(const SignalMessage& message) {
  auto road = road_.lock();
  if (!road) return;
  ViewerSession& v = road->current();
  if (auto kind = IceKinds::type(message.candidate)) v.iceLocal.insert(*kind);
  v.addrLocal.add(message.candidate);
  v.linkCounts.add(message.candidate);
  if (!v.offerSDP) {
    v.heldCandidates.push_back(message);
    return;
  }
  road->send(message);
}

void PeerWiring::logLinkGathering() {
  auto road = road_.lock();
  if (!road) return;
  ViewerSession& v = road->current();
  if (v.linkGatheringLogged) return;
  v.linkGatheringLogged = true;
  v.linkGatherTimeout.cancel();
  v.linkGatherTimeout = TaskHandle();
  Log::info(LinkLog::gatheringLine(v.secondsSinceLinkStart(dispatcher_.main().now()), v.linkCounts));
  if (auto line = LinkLog::candidatesLine(v.linkFirstCandidate)) Log::info(*line);
}

void PeerWiring::iceState(const std::weak_ptr<ViewerSession>& viewerSession, const std::string& state) {
  auto road = road_.lock();
  if (!road) return;
  ViewerSession& v = road->current();
  const MonoTime now = dispatcher_.main().now();
  if (auto line = LinkLog::stateLine(state, v.secondsSinceLinkStart(now))) Log::info(*line);
  if (state != "connected" && state != "completed") return;
  v.mark("route", now);
  if (!v.linkRouteLogged && v.peer) road->logLinkRoute(viewerSession, 0);
  if (!v.linkStatsTimer.isValid()) startLinkStats(viewerSession);
}

void PeerWiring::startLinkStats(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto road = road_.lock();
  if (!road) return;
  ViewerSession& v = road->current();
  v.linkStatsTimer.cancel();
  v.linkRate.emplace(Date::now(dispatcher_.wallClock()).secondsSince1970);
  v.viewerStats.reset();
  std::weak_ptr<Road> weakRoad = road_;
  v.linkStatsTimer = dispatcher_.main().every(std::chrono::seconds(60), [weakRoad, viewerSession] {
    auto r = weakRoad.lock();
    if (!r || !ViewerSession::live(viewerSession)) return;
    r->linkStatsTick(viewerSession);
  });
}

void PeerWiring::stopLinkWatch() {
  auto road = road_.lock();
  if (!road) return;
  ViewerSession& v = road->current();
  v.linkStatsTimer.cancel();
  v.linkStatsTimer = TaskHandle();
  v.linkGatherTimeout.cancel();
  v.linkGatherTimeout = TaskHandle();
}

void PeerWiring::connectionEnded(const std::weak_ptr<ViewerSession>& viewerSession, bool failed) {
  auto road = road_.lock();
  if (!road) return;
  const std::string reason = failed ? "peer connection failed" : "peer connection closed";
  std::weak_ptr<Road> weakRoad = road_;
  auto end = [weakRoad, viewerSession, reason] {
    auto r = weakRoad.lock();
    if (!r || !ViewerSession::live(viewerSession)) return;
    r->send(SignalMessage("drop-viewer"));
    r->endSession(reason);
  };
  if (!failed || road->current().gate.value()) {
    end();
    return;
  }
  road->logLinkFailure(end);
}

void PeerWiring::controlOpen(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto road = road_.lock();
  if (!road) return;
  ViewerSession& v = road->current();
  if (!v.accepted) return;
  const Handshake::Accepted accepted = *v.accepted;
  const bool pair = mustPair(accepted);
  const bool login = road->needsLogin(accepted);
  if (v.peer) {
    ChallengeMessage challenge;
    challenge.t = "challenge";
    challenge.proof = AuthProof::compute(accepted.key, AuthProof::Role::host, accepted.context);
    challenge.password = login;
    v.peer->sendJSON(challenge);
  }
  if (pair || login) return;  // "pair" or "login" on the control channel goes on
  if (support_)
    road->askConsent(viewerSession);
  else
    road->becameAuthenticated(viewerSession);
}

}  // namespace tessaly
