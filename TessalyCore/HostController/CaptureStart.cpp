#include "TessalyCore/HostController/CaptureStart.h"

#include <utility>

#include "TessalyCore/HostController/HostController.h"
#include "TessalyCore/Support/Log.h"
#include "TessalyCore/WebRTC/LinkLog.h"

namespace tessaly {

std::shared_ptr<CaptureStart> CaptureStart::make(std::weak_ptr<HostController> host) {
  return std::make_shared<CaptureStart>(std::move(host));
}

void CaptureStart::install(SessionHooks& hooks) {
  std::weak_ptr<CaptureStart> weak = weak_from_this();
  hooks.startCapture = [weak](const std::weak_ptr<ViewerSession>& viewerSession, const std::shared_ptr<CaptureStartTask>& prewarm) {
    if (auto self = weak.lock()) self->start(viewerSession, prewarm);
  };
  hooks.stopCaptureIfNobodyWatches = [weak] {
    if (auto self = weak.lock()) self->stopCaptureIfNobodyWatches();
  };
}

std::shared_ptr<HostController> CaptureStart::current(const std::weak_ptr<ViewerSession>& viewerSession) const {
  auto host = host_.lock();
  if (!host || !ViewerSession::live(viewerSession)) return nullptr;
  return host;
}

bool CaptureStart::watched(HostController& host) const {
  if (host.viewer().peer) return true;
  for (const auto& [id, w] : host.watchers())
    if (w->gate) return true;
  return false;
}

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
  auto host = current(viewerSession);
  if (!host) return;
  std::weak_ptr<CaptureStart> weak = weak_from_this();
  host->capturer().start(host->displayID(), [weak, viewerSession](const CaptureStatus& status) {
    if (auto self = weak.lock()) self->started(viewerSession, status);
  });
}

void CaptureStart::started(const std::weak_ptr<ViewerSession>& viewerSession, const CaptureStatus& status) {
  auto host = current(viewerSession);
  if (!host) return;
  if (!status) {
    const std::string& text = status.error().text();
    Log::error("capture start failed: " + text);
    SignalMessage notice("notice");
    notice.code = "capture-failed";
    host->send(notice);
    host->send(SignalMessage("drop-viewer"));
    host->endSession("capture start failed");
    host->setStatus(HostStatus::problem(problemPrefix + text));
    return;
  }
  Log::info("capture started");
  host->mark("screen");
  if (auto line = LinkLog::stepsLine(host->viewer().linkMarks)) Log::info(*line);
  const auto& accepted = host->viewer().accepted;
  const bool guest = accepted && accepted->isGuest;
  std::weak_ptr<CaptureStart> weak = weak_from_this();
  host->helloRoster().readFacts(guest, viewerSession, [weak, viewerSession](const HelloRoster::Facts& facts) {
    if (auto self = weak.lock()) self->running(viewerSession, facts);
  });
}

void CaptureStart::running(const std::weak_ptr<ViewerSession>& viewerSession, const HelloRoster::Facts& facts) {
  auto host = current(viewerSession);
  if (!host) return;
  host->helloRoster().sendHello(facts);
  host->pointerTracker().reset();
  host->pointerTracker().start();
  if (host->hooks().startBandwidthWatch) host->hooks().startBandwidthWatch();
  host->broadcastRoster();
  host->setStatus(HostStatus::active());
}

void CaptureStart::stopCaptureIfNobodyWatches() {
  auto host = host_.lock();
  if (!host || watched(*host)) return;
  host->pointerTracker().stop();
  host->capturer().setFrameHandler(nullptr);
  host->sinks().removeAll();
  host->heldFrame().clear();
  auto prewarm = std::move(host->capturePrewarm());
  host->capturePrewarm().reset();
  if (!prewarm) {
    host->capturer().stop();
    return;
  }
  // The ended session's prewarm start may still be under way: stop once it
  // has ended, unless a new viewer's prewarm has begun by then.
  std::weak_ptr<CaptureStart> weak = weak_from_this();
  prewarm->task->whenDone([weak](const CaptureStatus&) {
    auto self = weak.lock();
    if (!self) return;
    auto h = self->host_.lock();
    if (!h || self->watched(*h) || h->capturePrewarm()) return;
    h->capturer().stop();
  });
}

void CaptureStart::changeController(const std::string& token) {
  auto host = host_.lock();
  if (!host) return;
  host->injector().releaseAll();
  host->viewer().controllerToken.setValue(token);
  Log::info(token == "admin" ? "control taken back" : "control handed over");
  host->broadcastRoster();
}

}  // namespace tessaly
