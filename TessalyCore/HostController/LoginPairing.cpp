#include "TessalyCore/HostController/LoginPairing.h"

#include "TessalyCore/HostController/HostController.h"
#include "TessalyCore/Protocol/LoginFailedMessage.h"
#include "TessalyCore/Protocol/PairedMessage.h"
#include "TessalyCore/Support/Log.h"
#include "TessalyCore/Security/SignInLog.h"

namespace tessaly {

std::shared_ptr<LoginPairing> LoginPairing::make(std::weak_ptr<HostController> host) {
  return std::make_shared<LoginPairing>(std::move(host));
}

void LoginPairing::install(SessionHooks& hooks) {
  std::weak_ptr<LoginPairing> weak = weak_from_this();
  hooks.handleLogin = [weak](const std::string& password, const std::weak_ptr<ViewerSession>& viewerSession) {
    if (auto self = weak.lock()) self->handleLogin(password, viewerSession);
  };
  hooks.handlePair = [weak](const std::string& name, const std::weak_ptr<ViewerSession>& viewerSession) {
    if (auto self = weak.lock()) self->handlePair(name, viewerSession);
  };
}

void LoginPairing::refuse(const char* code, const std::string& reason) {
  auto host = host_.lock();
  if (!host) return;
  SignalMessage notice("notice");
  notice.code = code;
  host->send(notice);
  host->send(SignalMessage("drop-viewer"));
  host->endSession(reason);
}

void LoginPairing::handleLogin(const std::string& password, const std::weak_ptr<ViewerSession>& viewerSession) {
  auto host = host_.lock();
  if (!host) return;
  ViewerSession& v = host->viewer();
  if (!ViewerSession::live(viewerSession) || !v.peer || !v.accepted || !host->needsLogin(*v.accepted) || v.gate.value() ||
      v.loginInFlight)
    return;
  if (host->loginThrottle().remainingLock(host->tempKeeper().now()) > 0) {
    Log::warn(SignInLog::refused(SignInLog::Refusal::of(SignInLog::Refusal::Kind::locked), v.viewerSource.place()));
    refuse("locked", "locked after wrong passwords");
    return;
  }
  v.loginInFlight = true;
  std::weak_ptr<LoginPairing> weak = weak_from_this();
  Executor* mainQueue = &host->main();  // the dispatcher outlives every host
  host->dispatcher().global().post([weak, mainQueue, store = host->pairing(), password, viewerSession] {
    const bool right = store->checkPassword(password);
    mainQueue->post([weak, viewerSession, right] {
      if (auto self = weak.lock()) self->checked(viewerSession, right);
    });
  });
}

void LoginPairing::checked(const std::weak_ptr<ViewerSession>& viewerSession, bool right) {
  auto host = host_.lock();
  if (!host) return;
  ViewerSession& v = host->viewer();
  v.loginInFlight = false;  // whatever the session: the next check may run
  if (!ViewerSession::live(viewerSession)) return;
  if (!right) {
    loginWrong(viewerSession);
    return;
  }
  host->loginThrottle().recordSuccess();
  if (const auto& letIn = host->hooks().becameAuthenticated) letIn(viewerSession);
}

void LoginPairing::loginWrong(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto host = host_.lock();
  if (!host) return;
  ViewerSession& v = host->viewer();
  if (!ViewerSession::live(viewerSession)) return;
  const Date now = host->tempKeeper().now();
  LoginThrottle& throttle = host->loginThrottle();
  throttle.recordFailure(now);
  ++v.loginAttempts;
  if (v.accepted && v.accepted->isOwner)
    Log::warn(SignInLog::refused(SignInLog::Refusal::of(SignInLog::Refusal::Kind::wrongPasswordAfterGoogle),
                                 v.viewerSource.place()));
  else
    Log::info("wrong password (" + std::to_string(v.loginAttempts) + " this session)");
  if (v.loginAttempts >= HostController::attemptsPerSession || throttle.remainingLock(now) > 0) {
    refuse("auth-failed", "too many wrong passwords");
    return;
  }
  if (v.peer) v.peer->sendJSON(LoginFailedMessage{"login-failed", HostController::attemptsPerSession - v.loginAttempts});
}

void LoginPairing::handlePair(const std::string& name, const std::weak_ptr<ViewerSession>& viewerSession) {
  auto host = host_.lock();
  if (!host) return;
  ViewerSession& v = host->viewer();
  if (!ViewerSession::live(viewerSession) || !v.peer || !v.accepted || v.gate.value()) return;
  // A copy: the owner's callbacks below may end the session, which drops
  // the acceptance.
  const Handshake::Accepted accepted = *v.accepted;
  if (accepted.device || accepted.isOwner || accepted.isGuest) return;

  const Date now = host->tempKeeper().now();
  const auto& window = host->pairingWindow();
  if (!window || !window->isOpen(now)) {
    refuse("pairing-closed", "pairing window closed before it finished");
    return;
  }
  PairedDevice device;
  try {
    device = host->pairing()->addDevice(name, now);
  } catch (const std::exception& e) {
    // The window stays open for another attempt.
    Log::error(std::string("could not store the new device: ") + e.what());
    refuse("pairing-failed", "could not store the new device");
    return;
  }
  std::optional<std::string> token;
  if (v.active) token = v.active->client->mintViewerToken(device.id);
  if (token) {
    try {
      host->pairing()->setRelayToken(device.id, *token);
    } catch (const std::exception&) {
      // The device still pairs; its relay token is simply not kept.
    }
  }
  v.peer->sendJSON(PairedMessage{"paired", device.id, Base64URL::encode(device.key), token});
  Log::info("a new device was paired");
  host->cancelPairing();
  if (const auto& told = host->onPaired()) told(device.name);
  // Told the window closed or the device paired, the owner may have ended
  // the session.
  if (!ViewerSession::live(viewerSession) || !v.peer) return;
  v.accepted = Handshake::Accepted{accepted.context, accepted.key, device, false, false};
  if (const auto& letIn = host->hooks().becameAuthenticated) letIn(viewerSession);
}

}  // namespace tessaly
