#include "TessalyCore/HostController/ConsentGate.h"

#include "TessalyCore/HostController/ViewerSession.h"

namespace tessaly {

std::shared_ptr<ConsentGate> ConsentGate::make(Executor& main, std::weak_ptr<Road> road) {
  return std::make_shared<ConsentGate>(main, std::move(road));
}

void ConsentGate::askConsent(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto road = road_.lock();
  if (!road) return;
  const auto ask = road->consentQuestion();
  if (!ask) {
    road->letIn(viewerSession);
    return;
  }
  auto v = ViewerSession::live(viewerSession);
  if (!v) return;
  v->consentPending = true;
  v->signInDeadline.cancel();
  SignalMessage waiting("notice");
  waiting.code = "waiting-approval";
  road->send(waiting);

  std::weak_ptr<ConsentGate> weak = weak_from_this();
  Executor* mainQueue = &main_;
  ask([weak, mainQueue, viewerSession](bool allow) {
    mainQueue->post([weak, viewerSession, allow] {
      if (auto self = weak.lock()) self->answered(viewerSession, allow);
    });
  });
  // The question may have been answered (or the session ended) inside the
  // call; the timeout then finds it closed.
  timer_.cancel();
  timer_ = v->schedule(timeout, [weak, viewerSession] {
    if (auto self = weak.lock()) self->timedOut(viewerSession);
  });
}

bool ConsentGate::close(const std::weak_ptr<ViewerSession>& viewerSession) {
  if (road_.expired()) return false;
  auto v = ViewerSession::live(viewerSession);
  if (!v || !v->consentPending) return false;
  v->consentPending = false;
  timer_.cancel();
  return true;
}

void ConsentGate::answered(const std::weak_ptr<ViewerSession>& viewerSession, bool allow) {
  if (!close(viewerSession)) return;
  if (allow) {
    if (auto road = road_.lock()) road->letIn(viewerSession);
  } else {
    decline("the person at this computer did not allow it");
  }
}

void ConsentGate::timedOut(const std::weak_ptr<ViewerSession>& viewerSession) {
  if (close(viewerSession)) decline("nobody answered in time");
}

void ConsentGate::decline(const char* reason) {
  auto road = road_.lock();
  if (!road) return;
  SignalMessage declined("notice");
  declined.code = "declined";
  road->send(declined);
  road->send(SignalMessage("drop-viewer"));
  road->endSession(reason);
}

}  // namespace tessaly
