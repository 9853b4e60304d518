#include "TessalyCore/HostController/QualityWatch.h"

#include "TessalyCore/Capture/QualityProfile.h"
#include "TessalyCore/HostController/HostController.h"
#include "TessalyCore/Protocol/QualityInfoMessage.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

std::shared_ptr<QualityWatch> QualityWatch::make(std::weak_ptr<HostController> host) {
  return std::make_shared<QualityWatch>(std::move(host));
}

void QualityWatch::install(SessionHooks& hooks) {
  std::weak_ptr<QualityWatch> weak = weak_from_this();
  hooks.startBandwidthWatch = [weak] {
    if (auto self = weak.lock()) self->startBandwidthWatch();
  };
  hooks.stopBandwidthWatch = [weak] {
    if (auto self = weak.lock()) self->stopBandwidthWatch();
  };
  hooks.updateWallpaper = [weak] {
    if (auto self = weak.lock()) self->updateWallpaper();
  };
  hooks.sendQualityInfo = [weak] {
    if (auto self = weak.lock()) self->sendQualityInfo();
  };
  hooks.refreshQuality = [weak] {
    if (auto self = weak.lock()) self->refreshQuality();
  };
}

// ---- bandwidth watch ----

void QualityWatch::startBandwidthWatch() {
  auto host = host_.lock();
  if (!host) return;
  timer_.cancel();
  lowLink_.reset();
  std::weak_ptr<QualityWatch> weak = weak_from_this();
  timer_ = host->main().every(interval, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

void QualityWatch::tick() {
  auto host = host_.lock();
  if (!host) return;
  const ViewerSession& v = host->viewer();
  if (!v.gate.value() || !v.peer) return;
  std::weak_ptr<QualityWatch> weak = weak_from_this();
  std::weak_ptr<PeerSession> asked = v.peer;
  v.peer->availableBitrate([weak, asked](std::optional<double> bitsPerSecond) {
    if (auto self = weak.lock()) self->sampled(asked, bitsPerSecond);
  });
}

void QualityWatch::sampled(const std::weak_ptr<PeerSession>& asked, std::optional<double> bitsPerSecond) {
  auto host = host_.lock();
  auto peer = asked.lock();
  if (!host || !peer || host->viewer().peer != peer || !host->viewer().gate.value()) return;
  if (!lowLink_.add(bitsPerSecond)) return;
  updateWallpaper();
  sendQualityInfo();
}

void QualityWatch::stopBandwidthWatch() {
  auto host = host_.lock();
  if (!host) return;
  timer_.cancel();
  timer_ = TaskHandle();
  lowLink_.reset();
  host->viewer().qualityMode = QualityMode::automatic;
  updateWallpaper();
}

// ---- wallpaper and the quality report ----

void QualityWatch::updateWallpaper() {
  auto host = host_.lock();
  if (!host) return;
  // Where the capture cannot leave it out, the picture keeps it whatever the
  // mode asks: nothing restarts, and the report says it is in.
  const bool hidden = wallpaperHidden(host->viewer().qualityMode, lowLink_.isSlow) &&
                      host->platform().capture->canLeaveWallpaperOut();
  if (hidden == wallpaperOut_) return;
  wallpaperOut_ = hidden;
  // Both store the choice before they return and apply it on the capture
  // control queue in call order, so quick flips end as last decided.
  host->capturer().setHidesWallpaper(hidden);
  host->extraScreens().setHidesWallpaper(hidden);
  Log::info(hidden ? "the wallpaper is left out of the picture" : "the wallpaper is back in the picture");
}

void QualityWatch::sendQualityInfo() {
  auto host = host_.lock();
  if (!host || !host->viewer().peer) return;
  QualityInfoMessage message;
  message.t = "quality-info";
  message.mode = host->viewer().qualityMode.rawValue();
  message.slow = lowLink_.isSlow;
  message.wallpaper = wallpaperOut_;
  host->viewer().peer->sendJSON(message);
}

// ---- the watchers' quality ----

void QualityWatch::refreshQuality() {
  auto host = host_.lock();
  if (!host) return;
  const ViewerSession& v = host->viewer();
  const int viewers = host->viewerCount();
  int height = defaultSourceHeight;
  for (const auto& d : host->displays())
    if (d.id == host->displayID()) {
      height = static_cast<int>(d.height);
      break;
    }
  const auto controller = v.controllerToken.value();
  for (const auto& [id, w] : host->watchers()) {
    if (!w->gate) continue;
    const bool full = viewers <= fullQualityViewers || controller == w->session;
    if (w->fullQuality == full) continue;
    w->fullQuality = full;
    if (w->peer) w->peer->setWatcherQuality(full, height);
  }
}

}  // namespace tessaly
