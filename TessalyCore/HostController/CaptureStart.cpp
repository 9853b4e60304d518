#include "TessalyCore/HostController/CaptureStart.h"

#include <utility>

#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/Support/Log.h"
#include "TessalyCore/WebRTC/LinkLog.h"

namespace tessaly {

std::shared_ptr<CaptureStart> CaptureStart::make(Executor& main, PictureRoute& picture, PointerTracker& pointer,
                                                 std::weak_ptr<Road> road) {
  return std::make_shared<CaptureStart>(main, picture, pointer, std::move(road));
}

std::shared_ptr<CaptureStart::Road> CaptureStart::current(const std::weak_ptr<ViewerSession>& viewerSession) const {
  auto road = road_.lock();
  if (!road || !ViewerSession::live(viewerSession)) return nullptr;
  return road;
}

bool CaptureStart::watched(Road& road) { return road.current().peer || road.watcherSignedIn(); }

void CaptureStart::start(const std::weak_ptr<ViewerSession>& viewerSession, std::shared_ptr<CaptureStartTask> prewarm) {
  if (!current(viewerSession)) return;
  if (!prewarm) {
    startFresh(viewerSession);
    return;
  }
  // The prewarm's own failure is not reported: capture is started once more.
  std::weak_ptr<CaptureStart> weak = weak_from_this();
  prewarm->whenDone([weak, viewerSession](const CaptureStatus& status) {
    auto self = weak.lock();
    if (!self) return;
    if (status)
      self->started(viewerSession, status);
    else
      self->startFresh(viewerSession);
  });
}

void CaptureStart::startFresh(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto road = current(viewerSession);
  if (!road) return;
  std::weak_ptr<CaptureStart> weak = weak_from_this();
  picture_.capturer().start(road->displayID(), [weak, viewerSession](const CaptureStatus& status) {
    if (auto self = weak.lock()) self->started(viewerSession, status);
  });
}

void CaptureStart::started(const std::weak_ptr<ViewerSession>& viewerSession, const CaptureStatus& status) {
  auto road = current(viewerSession);
  if (!road) return;
  if (!status) {
    const std::string& text = status.error().text();
    Log::error("capture start failed: " + text);
    SignalMessage notice("notice");
    notice.code = "capture-failed";
    road->send(notice);
    road->send(SignalMessage("drop-viewer"));
    road->endSession("capture start failed");
    road->setStatus(HostStatus::problem(problemPrefix + text));
    return;
  }
  Log::info("capture started");
  ViewerSession& v = road->current();
  v.mark("screen", main_.now());
  if (auto line = LinkLog::stepsLine(v.linkMarks)) Log::info(*line);
  const bool guest = v.accepted && v.accepted->isGuest;
  std::weak_ptr<CaptureStart> weak = weak_from_this();
  road->readFacts(guest, viewerSession, [weak, viewerSession](const HelloRoster::Facts& facts) {
    if (auto self = weak.lock()) self->running(viewerSession, facts);
  });
}

void CaptureStart::running(const std::weak_ptr<ViewerSession>& viewerSession, const HelloRoster::Facts& facts) {
  auto road = current(viewerSession);
  if (!road) return;
  road->sendHello(facts);
  pointer_.reset();
  pointer_.start();
  road->startBandwidthWatch();
  road->broadcastRoster();
  road->setStatus(HostStatus::active());
}

void CaptureStart::stopCaptureIfNobodyWatches() {
  auto road = road_.lock();
  if (!road || watched(*road)) return;
  pointer_.stop();
  auto prewarm = picture_.letGo();
  if (!prewarm) {
    picture_.capturer().stop();
    return;
  }
  // The ended session's prewarm start may still be under way: stop once it
  // has ended, unless a new viewer's prewarm has begun by then.
  std::weak_ptr<CaptureStart> weak = weak_from_this();
  prewarm->task->whenDone([weak](const CaptureStatus&) {
    auto self = weak.lock();
    if (!self) return;
    auto r = self->road_.lock();
    if (!r || watched(*r) || self->picture_.prewarm()) return;
    self->picture_.capturer().stop();
  });
}

void CaptureStart::changeController(const ControlHolder& holder) {
  auto road = road_.lock();
  if (!road) return;
  road->current().controllerToken.setValue(holder);
  road->releaseInput();
  Log::info(holder.isPrimary() ? "control taken back" : "control handed over");
  road->broadcastRoster();
}

}  // namespace tessaly
