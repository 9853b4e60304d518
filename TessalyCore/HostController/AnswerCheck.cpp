#include "TessalyCore/HostController/AnswerCheck.h"

#include "TessalyCore/HostController/HostController.h"
#include "TessalyCore/Support/Log.h"
#include "TessalyCore/Security/SignInLog.h"

namespace tessaly {

namespace {

void refuse(HostController& host, std::string_view code, const std::string& reason) {
  SignalMessage notice("notice");
  notice.code = std::string(code);
  host.send(notice);
  host.send(SignalMessage("drop-viewer"));
  host.endSession(reason);
}

}  // namespace

std::shared_ptr<AnswerCheck> AnswerCheck::make(std::weak_ptr<HostController> host) {
  return std::make_shared<AnswerCheck>(std::move(host));
}

void AnswerCheck::install(SessionHooks& hooks) {
  std::weak_ptr<AnswerCheck> weak = weak_from_this();
  hooks.handleAnswer = [weak](const SignalMessage& answer) {
    if (auto self = weak.lock()) self->handle(answer);
  };
}

void AnswerCheck::handle(const SignalMessage& answer) {
  auto host = host_.lock();
  if (!host) return;
  ViewerSession& v = host->viewer();
  v.answerDeadline.cancel();
  if (!v.peer || v.accepted || v.verifying || !v.hostNonce || !v.offerSDP || !answer.sdp) {
    refuse(*host, "auth-failed", "unexpected or malformed answer");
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
      .deviceId = host->deviceId(),
      .store = *host->pairing(),
      .window = host->pairingWindow(),
      .ownerSignInAllowed = !host->isSupport() && v.active && v.active->kind == Channel::Kind::firebase &&
                            v.viewerProvider == SessionSource::googleProviderId,
      .temp = host->tempPassword(),
      .guestAllowed = host->tempAccess().guest,
      .now = Date{},
      .ownerKey = host->ownerKey(),
      .tempKey = v.tempKey,
  });

  std::weak_ptr<AnswerCheck> weak = weak_from_this();
  WallClock* clock = &host->dispatcher().wallClock();
  Executor* mainQueue = &host->main();
  host->dispatcher().global().post([weak, mainQueue, viewerSession, request, peer, clock] {
    request->now = Date::now(*clock);
    auto result = Handshake::verify(*request);
    ViewerSession::post(*mainQueue, viewerSession, [weak, viewerSession, result = std::move(result), request, peer] {
      if (auto self = weak.lock()) self->checked(viewerSession, result, request->answer, peer);
    });
  });
}

void AnswerCheck::checked(const std::weak_ptr<ViewerSession>& viewerSession, const Handshake::Result& result, const SignalMessage& answer,
                          const std::shared_ptr<PeerSession>& peer) {
  auto host = host_.lock();
  if (!host || !ViewerSession::live(viewerSession)) return;
  host->viewer().verifying = false;
  if (const auto* rejection = std::get_if<Handshake::Rejection>(&result)) {
    refused(*host, *rejection, answer);
  } else {
    accepted(*host, viewerSession, std::get<Handshake::Accepted>(result), answer, peer);
  }
}

void AnswerCheck::refused(HostController& host, Handshake::Rejection rejection, const SignalMessage& answer) {
  using Rejection = Handshake::Rejection;
  const bool badProof = rejection == Rejection::badProof;
  const Date now = host.tempKeeper().now();
  if (badProof && answer.mode == "pair") {
    auto& window = host.mutablePairingWindow();
    if (window) window->recordFailure();
    if (window && !window->isOpen(now) && host.hooks().closePairing) host.hooks().closePairing();
  }
  const TempPassword& temp = host.tempPassword();
  if (auto refusal = SignInLog::refusal(rejection, answer.mode, host.tempAccess().guest, temp.lockRemaining(now) > 0,
                                        temp.failures, TempPassword::maxFailures))
    Log::warn(SignInLog::refused(*refusal, host.viewer().viewerSource.place()));
  const bool wrongTemp = badProof && answer.mode == "temp";
  if (wrongTemp) host.tempKeeper().recordFailure();
  refuse(host, Handshake::noticeCode(rejection),
         "handshake rejected: " + (wrongTemp ? std::string("wrong temporary password")
                                             : std::string(Handshake::name(rejection))));
}

void AnswerCheck::accepted(HostController& host, const std::weak_ptr<ViewerSession>& viewerSession, const Handshake::Accepted& accepted,
                           const SignalMessage& answer, const std::shared_ptr<PeerSession>& peer) {
  ViewerSession& v = host.viewer();
  if (host.needsLogin(accepted) && host.loginThrottle().remainingLock(host.tempKeeper().now()) > 0) {
    const std::string place = v.viewerSource.place();
    Log::warn("sign-in refused: locked after too many wrong passwords" + (place.empty() ? "" : " " + place));
    refuse(host, "locked", "locked after wrong passwords");
    return;
  }
  if (accepted.isGuest && !host.tempPassword().isFixed) host.tempKeeper().rotate();
  v.accepted = accepted;
  host.mark("answer");

  // Its outcome comes on the main queue, the peer session's owner queue.
  std::weak_ptr<AnswerCheck> weak = weak_from_this();
  peer->setRemoteAnswer(*answer.sdp, [weak, viewerSession](Expected<void> result) {
    if (result) return;
    auto self = weak.lock();
    auto h = self ? self->host_.lock() : nullptr;
    if (h && ViewerSession::live(viewerSession)) refuse(*h, "auth-failed", "answer rejected");
  });
}

}  // namespace tessaly
