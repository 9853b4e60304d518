#include "TessalyCore/HostController/PictureRoute.h"

#include <utility>

namespace tessaly {

PictureRoute::PictureRoute(Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> capture) {
  auto control = dispatcher.makeSerial("tessaly.capture-control");
  capturer_ = ScreenCapturer::make(dispatcher, capture, control);
  extraScreens_ = ExtraScreens::make(dispatcher, std::move(capture), control);
}

void PictureRoute::setShowsCursor(bool shows) {
  capturer_->setShowsCursor(shows);
  extraScreens_->setShowsCursor(shows);
}

void PictureRoute::setHidesWallpaper(bool hides) {
  capturer_->setHidesWallpaper(hides);
  extraScreens_->setHidesWallpaper(hides);
}

std::optional<CapturePrewarm> PictureRoute::letGo() {
  capturer_->setFrameHandler(nullptr);
  sinks_->removeAll();
  heldFrame_->clear();
  auto prewarm = std::move(prewarm_);
  prewarm_.reset();
  return prewarm;
}

}  // namespace tessaly
