#include "TessalyCore/HostController/ConsentGate.h"

#include "TessalyCore/HostController/HostController.h"

namespace tessaly {

std::shared_ptr<ConsentGate> ConsentGate::make(std::weak_ptr<HostController> host) {
  return std::make_shared<ConsentGate>(std::move(host));
}

void ConsentGate::install(SessionHooks& hooks) {
  std::weak_ptr<ConsentGate> weak = weak_from_this();
  hooks.askConsent = [weak](const std::weak_ptr<ViewerSession>& viewerSession) {
    if (auto self = weak.lock()) self->askConsent(viewerSession);
  };
}

void ConsentGate::askConsent(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto host = host_.lock();
  if (!host) return;
  const auto ask = host->onConsent();
  if (!ask) {
    if (const auto& letIn = host->hooks().becameAuthenticated) letIn(viewerSession);
    return;
  }
  ViewerSession& v = host->viewer();
  v.consentPending = true;
  v.signInDeadline.cancel();
  SignalMessage waiting("notice");
  waiting.code = "waiting-approval";
  host->send(waiting);

  std::weak_ptr<ConsentGate> weak = weak_from_this();
  Executor* mainQueue = &host->main();  // the dispatcher outlives every host
  ask([weak, mainQueue, viewerSession](bool allow) {
    mainQueue->post([weak, viewerSession, allow] {
      if (auto self = weak.lock()) self->answered(viewerSession, allow);
    });
  });
  // The question may have been answered (or the session ended) inside the
  // call; the timeout then finds it closed.
  timer_.cancel();
  timer_ = host->schedule(timeout, viewerSession, [weak, viewerSession] {
    if (auto self = weak.lock()) self->timedOut(viewerSession);
  });
}

bool ConsentGate::close(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto host = host_.lock();
  if (!host) return false;
  ViewerSession& v = host->viewer();
  if (!v.consentPending || !ViewerSession::live(viewerSession)) return false;
  v.consentPending = false;
  timer_.cancel();
  return true;
}

void ConsentGate::answered(const std::weak_ptr<ViewerSession>& viewerSession, bool allow) {
  if (!close(viewerSession)) return;
  auto host = host_.lock();
  if (allow) {
    if (const auto& letIn = host->hooks().becameAuthenticated) letIn(viewerSession);
  } else {
    decline("the person at this computer did not allow it");
  }
}

void ConsentGate::timedOut(const std::weak_ptr<ViewerSession>& viewerSession) {
  if (close(viewerSession)) decline("nobody answered in time");
}

void ConsentGate::decline(const char* reason) {
  auto host = host_.lock();
  if (!host) return;
  SignalMessage declined("notice");
  declined.code = "declined";
  host->send(declined);
  host->send(SignalMessage("drop-viewer"));
  host->endSession(reason);
}

}  // namespace tessaly
