#include "TessalyCore/HostController/AnswerCheck.h"

#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/Support/Log.h"
#include "TessalyCore/Security/SignInLog.h"
#include "TessalyCore/WebRTC/PeerSession.h"

namespace tessaly {

namespace {

void refuse(AnswerCheck::Road& road, std::string_view code, const std::string& reason) {
  SignalMessage notice("notice");
  notice.code = std::string(code);
  road.send(notice);
  road.send(SignalMessage("drop-viewer"));
  road.endSession(reason);
}

}  // namespace

AnswerCheck::AnswerCheck(Dispatcher& dispatcher, std::shared_ptr<PairingStore> pairing, TempPasswordKeeper& temp,
                         const LoginThrottle& throttle, std::string deviceId, Bytes ownerKey, bool support,
                         std::weak_ptr<Road> road)
    : dispatcher_(dispatcher),
      pairing_(std::move(pairing)),
      temp_(temp),
      throttle_(throttle),
      deviceId_(std::move(deviceId)),
      ownerKey_(std::move(ownerKey)),
      support_(support),
      road_(std::move(road)) {}

void AnswerCheck::handle(const SignalMessage& answer) {
  auto road = road_.lock();
  if (!road) return;
  ViewerSession& v = road->current();
  v.answerDeadline.cancel();
  if (!v.peer || v.accepted || v.verifying || !v.hostNonce || !v.offerSDP || !answer.sdp) {
    refuse(*road, "auth-failed", "unexpected or malformed answer");
    return;
  }
  v.verifying = true;
  const std::weak_ptr<ViewerSession> viewerSession = v.weak_from_this();
  auto peer = v.peer;

  // The request owns copies of what it checks (the store shares its
  // secrets); only the time is read on the checking thread.
  auto request = std::make_shared<Handshake::Request>(Handshake::Request{
      .answer = answer,
      .offerSDP = *v.offerSDP,
      .hostNonce = *v.hostNonce,
      .deviceId = deviceId_,
      .store = *pairing_,
      .window = road->pairingWindowToCheck(),
      .ownerSignInAllowed = !support_ && v.active && v.active->kind == Channel::Kind::firebase &&
                            v.viewerProvider == SessionSource::googleProviderId,
      .temp = temp_.password(),
      .guestAllowed = temp_.access().guest,
      .now = Date{},
      .ownerKey = ownerKey_,
      .tempKey = v.tempKey,
  });

  std::weak_ptr<AnswerCheck> weak = weak_from_this();
  WallClock* clock = &dispatcher_.wallClock();
  Executor* mainQueue = &dispatcher_.main();
  dispatcher_.global().post([weak, mainQueue, viewerSession, request, peer, clock] {
    request->now = Date::now(*clock);
    auto result = Handshake::verify(*request);
    ViewerSession::post(*mainQueue, viewerSession, [weak, viewerSession, result = std::move(result), request, peer] {
      if (auto self = weak.lock()) self->checked(viewerSession, result, request->answer, peer);
    });
  });
}

void AnswerCheck::checked(const std::weak_ptr<ViewerSession>& viewerSession, const Handshake::Result& result, const SignalMessage& answer,
                          const std::shared_ptr<PeerSession>& peer) {
  auto road = road_.lock();
  if (!road || !ViewerSession::live(viewerSession)) return;
  road->current().verifying = false;
  if (const auto* rejection = std::get_if<Handshake::Rejection>(&result)) {
    refused(*road, *rejection, answer);
  } else {
    accepted(*road, viewerSession, std::get<Handshake::Accepted>(result), answer, peer);
  }
}

void AnswerCheck::refused(Road& road, Handshake::Rejection rejection, const SignalMessage& answer) {
  using Rejection = Handshake::Rejection;
  const bool badProof = rejection == Rejection::badProof;
  const Date now = temp_.now();
  if (badProof && answer.mode == "pair") {
    auto& window = road.pairingWindowToCheck();
    if (window) window->recordFailure();
    if (window && !window->isOpen(now)) road.closePairing();
  }
  const TempPassword& temp = temp_.password();
  if (auto refusal = SignInLog::refusal(rejection, answer.mode, temp_.access().guest, temp.lockRemaining(now) > 0,
                                        temp.failures, TempPassword::maxFailures))
    Log::warn(SignInLog::refused(*refusal, road.current().viewerSource.place()));
  const bool wrongTemp = badProof && answer.mode == "temp";
  if (wrongTemp) temp_.recordFailure();
  refuse(road, Handshake::noticeCode(rejection),
         "handshake rejected: " + (wrongTemp ? std::string("wrong temporary password")
                                             : std::string(Handshake::name(rejection))));
}

void AnswerCheck::accepted(Road& road, const std::weak_ptr<ViewerSession>& viewerSession, const Handshake::Accepted& accepted,
                           const SignalMessage& answer, const std::shared_ptr<PeerSession>& peer) {
  ViewerSession& v = road.current();
  if (road.needsLogin(accepted) && throttle_.remainingLock(temp_.now()) > 0) {
    const std::string place = v.viewerSource.place();
    Log::warn("sign-in refused: locked after too many wrong passwords" + (place.empty() ? "" : " " + place));
    refuse(road, "locked", "locked after wrong passwords");
    return;
  }
  if (accepted.isGuest && !temp_.password().isFixed) temp_.rotate();
  v.accepted = accepted;
  v.mark("answer", dispatcher_.main().now());

  // Its outcome comes on the main queue, the peer session's owner queue.
  std::weak_ptr<AnswerCheck> weak = weak_from_this();
  peer->setRemoteAnswer(*answer.sdp, [weak, viewerSession](Expected<void> result) {
    if (result) return;
    auto self = weak.lock();
    auto road = self ? self->road_.lock() : nullptr;
    if (road && ViewerSession::live(viewerSession)) refuse(*road, "auth-failed", "answer rejected");
  });
}

}  // namespace tessaly
