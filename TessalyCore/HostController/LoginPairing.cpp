#include "TessalyCore/HostController/LoginPairing.h"

#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/Protocol/LoginFailedMessage.h"
#include "TessalyCore/Protocol/PairedMessage.h"
#include "TessalyCore/Security/SignInLog.h"
#include "TessalyCore/Support/Log.h"
#include "TessalyCore/WebRTC/PeerSession.h"

namespace tessaly {

std::shared_ptr<LoginPairing> LoginPairing::make(Dispatcher& dispatcher, std::shared_ptr<PairingStore> pairing,
                                                 LoginThrottle& throttle, std::weak_ptr<Road> road) {
  return std::make_shared<LoginPairing>(dispatcher, std::move(pairing), throttle, std::move(road));
}

Date LoginPairing::now() const { return Date::now(dispatcher_.wallClock()); }

void LoginPairing::refuse(const char* code, const std::string& reason) {
  auto road = road_.lock();
  if (!road) return;
  SignalMessage notice("notice");
  notice.code = code;
  road->send(notice);
  road->send(SignalMessage("drop-viewer"));
  road->endSession(reason);
}

void LoginPairing::handleLogin(const std::string& password, const std::weak_ptr<ViewerSession>& viewerSession) {
  auto road = road_.lock();
  if (!road) return;
  auto v = ViewerSession::live(viewerSession);
  if (!v || !v->peer || !v->accepted || !road->needsLogin(*v->accepted) || v->gate.value() || loginInFlight_) return;
  if (throttle_.remainingLock(now()) > 0) {
    Log::warn(SignInLog::refused(SignInLog::Refusal::of(SignInLog::Refusal::Kind::locked), v->viewerSource.place()));
    refuse("locked", "locked after wrong passwords");
    return;
  }
  loginInFlight_ = true;
  std::weak_ptr<LoginPairing> weak = weak_from_this();
  Executor* mainQueue = &dispatcher_.main();
  dispatcher_.global().post([weak, mainQueue, store = pairing_, password, viewerSession] {
    const bool right = store->checkPassword(password);
    mainQueue->post([weak, viewerSession, right] {
      if (auto self = weak.lock()) self->checked(viewerSession, right);
    });
  });
}

void LoginPairing::checked(const std::weak_ptr<ViewerSession>& viewerSession, bool right) {
  // Whatever became of the session that asked, the next check may run.
  loginInFlight_ = false;
  auto road = road_.lock();
  if (!road) return;
  if (!ViewerSession::live(viewerSession)) return;
  if (!right) {
    loginWrong(viewerSession);
    return;
  }
  throttle_.recordSuccess();
  road->letIn(viewerSession);
}

void LoginPairing::loginWrong(const std::weak_ptr<ViewerSession>& viewerSession) {
  if (road_.expired()) return;
  auto v = ViewerSession::live(viewerSession);
  if (!v) return;
  const Date at = now();
  throttle_.recordFailure(at);
  ++v->loginAttempts;
  if (v->accepted && v->accepted->isOwner)
    Log::warn(SignInLog::refused(SignInLog::Refusal::of(SignInLog::Refusal::Kind::wrongPasswordAfterGoogle),
                                 v->viewerSource.place()));
  else
    Log::info("wrong password (" + std::to_string(v->loginAttempts) + " this session)");
  if (v->loginAttempts >= attemptsPerSession || throttle_.remainingLock(at) > 0) {
    refuse("auth-failed", "too many wrong passwords");
    return;
  }
  if (v->peer) v->peer->sendJSON(LoginFailedMessage{"login-failed", attemptsPerSession - v->loginAttempts});
}

void LoginPairing::handlePair(const std::string& name, const std::weak_ptr<ViewerSession>& viewerSession) {
  auto road = road_.lock();
  if (!road) return;
  auto v = ViewerSession::live(viewerSession);
  if (!v || !v->peer || !v->accepted || v->gate.value()) return;
  // A copy: the owner's callbacks below may end the session, which drops
  // the acceptance.
  const Handshake::Accepted accepted = *v->accepted;
  if (accepted.device || accepted.isOwner || accepted.isGuest) return;

  const Date at = now();
  const auto& window = road->pairingWindow();
  if (!window || !window->isOpen(at)) {
    refuse("pairing-closed", "pairing window closed before it finished");
    return;
  }
  PairedDevice device;
  try {
    device = pairing_->addDevice(name, at);
  } catch (const std::exception& e) {
    // The window stays open for another attempt.
    Log::error(std::string("could not store the new device: ") + e.what());
    refuse("pairing-failed", "could not store the new device");
    return;
  }
  std::optional<std::string> token;
  if (v->active) token = v->active->client->mintViewerToken(device.id);
  if (token) {
    try {
      pairing_->setRelayToken(device.id, *token);
    } catch (const std::exception&) {
      // The device still pairs; its relay token is simply not kept.
    }
  }
  v->peer->sendJSON(PairedMessage{"paired", device.id, Base64URL::encode(device.key), token});
  Log::info("a new device was paired");
  road->closePairing();
  road->paired(device.name);
  // Told the window closed or the device paired, the owner may have ended
  // the session.
  if (!ViewerSession::live(viewerSession) || !v->peer) return;
  v->accepted = Handshake::Accepted{accepted.context, accepted.key, device, false, false};
  road->letIn(viewerSession);
}

}  // namespace tessaly
