#include "TessalyCore/HostController/QualityWatch.h"

#include "TessalyCore/Capture/QualityProfile.h"
#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/WebRTC/PeerSession.h"
#include "TessalyCore/Protocol/QualityInfoMessage.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

std::shared_ptr<QualityWatch> QualityWatch::make(Executor& main, std::shared_ptr<CapturePlatform> capture,
                                                 PictureRoute& picture, std::weak_ptr<Road> road) {
  return std::make_shared<QualityWatch>(main, std::move(capture), picture, std::move(road));
}

// ---- bandwidth watch ----

void QualityWatch::startBandwidthWatch() {
  if (road_.expired()) return;
  timer_.cancel();
  lowLink_.reset();
  std::weak_ptr<QualityWatch> weak = weak_from_this();
  timer_ = main_.every(interval, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

void QualityWatch::tick() {
  auto road = road_.lock();
  if (!road) return;
  const ViewerSession& v = road->current();
  if (!v.gate.value() || !v.peer) return;
  std::weak_ptr<QualityWatch> weak = weak_from_this();
  std::weak_ptr<PeerSession> asked = v.peer;
  v.peer->availableBitrate([weak, asked](std::optional<double> bitsPerSecond) {
    if (auto self = weak.lock()) self->sampled(asked, bitsPerSecond);
  });
}

void QualityWatch::sampled(const std::weak_ptr<PeerSession>& asked, std::optional<double> bitsPerSecond) {
  auto road = road_.lock();
  auto peer = asked.lock();
  if (!road || !peer || road->current().peer != peer || !road->current().gate.value()) return;
  if (!lowLink_.add(bitsPerSecond)) return;
  updateWallpaper();
  sendQualityInfo();
}

void QualityWatch::stopBandwidthWatch() {
  auto road = road_.lock();
  if (!road) return;
  timer_.cancel();
  timer_ = TaskHandle();
  lowLink_.reset();
  road->current().qualityMode = QualityMode::automatic;
  updateWallpaper();
}

// ---- wallpaper and the quality report ----

void QualityWatch::updateWallpaper() {
  auto road = road_.lock();
  if (!road) return;
  // Where the capture cannot leave it out, the picture keeps it whatever the
  // mode asks: nothing restarts, and the report says it is in.
  const bool hidden = wallpaperHidden(road->current().qualityMode, lowLink_.isSlow) &&
                      capture_->canLeaveWallpaperOut();
  if (hidden == wallpaperOut_) return;
  wallpaperOut_ = hidden;
  // Both store the choice before they return and apply it on the capture
  // control queue in call order, so quick flips end as last decided.
  picture_.setHidesWallpaper(hidden);
  Log::info(hidden ? "the wallpaper is left out of the picture" : "the wallpaper is back in the picture");
}

void QualityWatch::sendQualityInfo() {
  auto road = road_.lock();
  if (!road || !road->current().peer) return;
  const ViewerSession& v = road->current();
  QualityInfoMessage message;
  message.t = "quality-info";
  message.mode = v.qualityMode.rawValue();
  message.slow = lowLink_.isSlow;
  message.wallpaper = wallpaperOut_;
  v.peer->sendJSON(message);
}

// ---- the watchers' quality ----

void QualityWatch::refreshQuality() {
  auto road = road_.lock();
  if (!road) return;
  const ViewerSession& v = road->current();
  const int viewers = road->viewerCount();
  int height = defaultSourceHeight;
  for (const auto& d : road->displays())
    if (d.id == road->displayID()) {
      height = static_cast<int>(d.height);
      break;
    }
  const auto controller = v.controllerToken.value();
  for (const auto& w : road->signedInWatchers()) {
    const bool full = viewers <= fullQualityViewers || controller == ControlHolder::watcher(w->session);
    if (w->fullQuality == full) continue;
    w->fullQuality = full;
    if (w->peer) w->peer->setWatcherQuality(full, height);
  }
}

}  // namespace tessaly
