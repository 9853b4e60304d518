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
  hooks.startCapture = [weak](uint64_t generation, const std::shared_ptr<CaptureStartTask>& prewarm) {
    if (auto self = weak.lock()) self->start(generation, prewarm);
  };
  hooks.stopCaptureIfNobodyWatches = [weak] {
    if (auto self = weak.lock()) self->stopCaptureIfNobodyWatches();
  };
}

std::shared_ptr<HostController> CaptureStart::current(uint64_t generation) const {
  auto host = host_.lock();
  if (!host || !host->viewer().isCurrent(generation)) return nullptr;
  return host;
}

bool CaptureStart::watched(HostController& host) const {
  if (host.viewer().peer) return true;
  for (const auto& [id, w] : host.watchers())
    if (w->gate) return true;
  return false;
}

void CaptureStart::start(uint64_t generation, std::shared_ptr<CaptureStartTask> prewarm) {
  if (!current(generation)) return;
  if (!prewarm) {
    startFresh(generation);
    return;
  }
  // The prewarm's own failure is not reported: capture is started once more.
  std::weak_ptr<CaptureStart> weak = weak_from_this();
  prewarm->whenDone([weak, generation](const CaptureStatus& status) {
    auto self = weak.lock();
    if (!self) return;
    if (status)
      self->started(generation, status);
    else
      self->startFresh(generation);
  });
}

void CaptureStart::startFresh(uint64_t generation) {
  auto host = current(generation);
  if (!host) return;
  std::weak_ptr<CaptureStart> weak = weak_from_this();
  host->capturer().start(host->displayID(), [weak, generation](const CaptureStatus& status) {
    if (auto self = weak.lock()) self->started(generation, status);
  });
}

void CaptureStart::started(uint64_t generation, const CaptureStatus& status) {
  auto host = current(generation);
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
  host->helloRoster().readFacts(guest, generation, [weak, generation](const HelloRoster::Facts& facts) {
    if (auto self = weak.lock()) self->running(generation, facts);
  });
}

void CaptureStart::running(uint64_t generation, const HelloRoster::Facts& facts) {
  auto host = current(generation);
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
