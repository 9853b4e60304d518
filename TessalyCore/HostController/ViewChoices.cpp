#include "TessalyCore/HostController/ViewChoices.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "TessalyCore/Capture/DisplayChoice.h"
#include "TessalyCore/Capture/ScreensMessage.h"
#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/Protocol/DisplayChangedMessage.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

namespace {

DisplayChangedMessage displayMessage(const ViewChoices::Road& road, std::vector<DisplayInfo> displays) {
  DisplayChangedMessage message;
  message.t = "display";
  message.id = road.displayID();
  message.displays = std::move(displays);
  return message;
}

bool listed(const std::vector<DisplayInfo>& displays, uint32_t id) {
  return std::any_of(displays.begin(), displays.end(), [id](const DisplayInfo& d) { return d.id == id; });
}

}  // namespace

std::shared_ptr<ViewChoices> ViewChoices::make(Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> capture,
                                               PictureRoute& picture, PointerTracker& pointer,
                                               std::weak_ptr<Road> road) {
  auto choices = std::make_shared<ViewChoices>(dispatcher, std::move(capture), picture, pointer, std::move(road));
  choices->watchSlots();
  return choices;
}

void ViewChoices::watchSlots() {
  std::weak_ptr<ViewChoices> weak = weak_from_this();
  picture_.extraScreens().setOnSlotsChanged([weak](const Slots& slots) {
    auto self = weak.lock();
    auto road = self ? self->road_.lock() : nullptr;
    if (!road || !road->current().peer || !road->current().gate.value()) return;
    self->slotsShown(road->current().peer, slots);
  });
}

std::shared_ptr<ViewChoices::Road> ViewChoices::current(const std::weak_ptr<ViewerSession>& viewerSession) const {
  auto road = road_.lock();
  if (!road || !ViewerSession::live(viewerSession)) return nullptr;
  return road;
}

void ViewChoices::listDisplays(std::function<void(const Listing&)> done) {
  if (road_.expired()) return;
  auto capture = capture_;
  Executor* main = &dispatcher_.main();
  std::weak_ptr<ViewChoices> weak = weak_from_this();
  dispatcher_.global().post([capture, main, weak, done = std::move(done)] {
    auto listing = std::make_shared<Listing>(capture->availableDisplays());
    main->post([weak, done, listing] {
      if (weak.lock()) done(*listing);
    });
  });
}

// ---- the main display ----

void ViewChoices::switchDisplay(std::optional<int64_t> id, const std::weak_ptr<ViewerSession>& viewerSession) {
  auto road = current(viewerSession);
  if (!road || !road->current().gate.value()) return;
  auto target = DisplayChoice::resolve(id, road->displays(), road->displayID());
  if (!target) return;
  ViewerSession& v = road->current();
  if (v.switchingDisplay) {
    v.pendingDisplay = *target;
    return;
  }
  v.switchingDisplay = true;
  road->stopWhiteboard();
  switchTask(viewerSession, *target);
}

void ViewChoices::switchTask(const std::weak_ptr<ViewerSession>& viewerSession, uint32_t target) {
  auto road = current(viewerSession);
  if (!road) return;
  road->releaseInput();
  const uint32_t previous = road->displayID();
  std::weak_ptr<ViewChoices> weak = weak_from_this();
  listDisplays([weak, viewerSession, target, previous](const Listing& listing) {
    if (auto self = weak.lock()) self->listedForSwitch(viewerSession, target, previous, listing);
  });
}

void ViewChoices::listedForSwitch(const std::weak_ptr<ViewerSession>& viewerSession, uint32_t target, uint32_t previous, const Listing& listing) {
  auto road = current(viewerSession);
  if (!road) return;
  if (!listing) {
    Log::error("display switch failed: " + listing.error().text());
    restore(viewerSession, previous);
    return;
  }
  road->displays() = *listing;
  if (!listed(road->displays(), target)) {
    // The display went away meanwhile: the viewer keeps what it sees.
    if (auto peer = road->current().peer) peer->sendJSON(displayMessage(*road, road->displays()));
    finishSwitch(viewerSession);
    return;
  }
  road->setDisplayID(target);
  std::weak_ptr<ViewChoices> weak = weak_from_this();
  picture_.capturer().start(target, [weak, viewerSession, previous](const CaptureStatus& status) {
    auto self = weak.lock();
    if (!self || !self->current(viewerSession)) return;
    if (!status) {
      Log::error("display switch failed: " + status.error().text());
      self->restore(viewerSession, previous);
      return;
    }
    Log::info("switched to another display");
    self->afterSwitch(viewerSession);
    self->finishSwitch(viewerSession);
  });
}

void ViewChoices::restore(const std::weak_ptr<ViewerSession>& viewerSession, uint32_t previous) {
  auto road = current(viewerSession);
  if (!road) return;
  road->setDisplayID(previous);
  std::weak_ptr<ViewChoices> weak = weak_from_this();
  // Whatever this start gives, everybody is told the display shown.
  picture_.capturer().start(previous, [weak, viewerSession](const CaptureStatus&) {
    auto self = weak.lock();
    if (!self || !self->current(viewerSession)) return;
    self->afterSwitch(viewerSession);
    self->finishSwitch(viewerSession);
  });
}

void ViewChoices::afterSwitch(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto road = current(viewerSession);
  if (!road) return;
  ViewerSession& v = road->current();
  v.inputDisplay.setValue(std::nullopt);
  pointer_.forgetLocation();
  const auto message = displayMessage(*road, road->displays());
  if (auto peer = v.peer) {
    peer->setQuality(v.qualityMode, capture_->capturePixelHeight(road->displayID()));
    peer->sendJSON(message);
  }
  for (const auto& w : road->signedInWatchers())
    if (w->peer) w->peer->sendJSON(message);
  if (!v.wantedExtras.empty()) setExtraScreens(v.wantedExtras, viewerSession);
}

void ViewChoices::finishSwitch(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto road = current(viewerSession);
  if (!road) return;
  ViewerSession& v = road->current();
  v.switchingDisplay = false;
  if (!v.pendingDisplay) return;
  const uint32_t next = *v.pendingDisplay;
  v.pendingDisplay.reset();
  switchDisplay(next, viewerSession);
}

// ---- the extra screens ----

void ViewChoices::setExtraScreens(const std::vector<uint32_t>& ids, const std::weak_ptr<ViewerSession>& viewerSession) {
  auto road = current(viewerSession);
  if (!road) return;
  ViewerSession& v = road->current();
  if (!v.gate.value() || !v.peer || v.peer->extraCount() < 1) return;
  v.wantedExtras = ids;
  std::weak_ptr<PeerSession> weakPeer = v.peer;
  const uint32_t primary = road->displayID();
  std::weak_ptr<ViewChoices> weak = weak_from_this();
  listDisplays([weak, viewerSession, weakPeer, primary, ids](const Listing& listing) {
    auto self = weak.lock();
    auto r = self ? self->road_.lock() : nullptr;
    if (!r) return;
    // A new listing is kept whatever happened to the session meanwhile.
    if (listing) r->displays() = *listing;
    auto peer = weakPeer.lock();
    if (!self->current(viewerSession) || !peer || r->current().peer != peer) return;
    // All screens on the main track leave nothing for the extra ones.
    std::vector<DisplayID> wanted;
    if (primary != 0) wanted.assign(ids.begin(), ids.end());
    std::set<DisplayID> available;
    for (const auto& d : r->displays()) available.insert(d.id);
    self->picture_.extraScreens().apply(wanted, primary, available, peer, [weak, viewerSession, weakPeer](const Slots& slots) {
      auto me = weak.lock();
      auto p = weakPeer.lock();
      auto current = me ? me->current(viewerSession) : nullptr;
      if (!current || !p || current->current().peer != p) return;
      me->slotsShown(p, slots);
    });
  });
}

void ViewChoices::slotsShown(const std::shared_ptr<PeerSession>& peer, const Slots& slots) {
  auto road = road_.lock();
  if (!road) return;
  const auto message = ScreensMessage::from(slots, peer->extraMids());
  ViewerSession& v = road->current();
  if (auto input = v.inputDisplay.value(); input && *input != road->displayID()) {
    const bool shown = std::any_of(message.slots.begin(), message.slots.end(),
                                   [&](const ScreensMessage::Slot& s) { return s.id == *input; });
    if (!shown) v.inputDisplay.setValue(std::nullopt);
  }
  peer->sendJSON(message);
}

// ---- input focus and quality ----

void ViewChoices::focusScreen(std::optional<int64_t> id) {
  auto road = road_.lock();
  if (!road) return;
  ViewerSession& v = road->current();
  if (!v.gate.value() || !v.peer) return;
  std::optional<uint32_t> target;
  if (id && *id >= 0 && *id <= std::numeric_limits<uint32_t>::max() && *id != road->displayID()) {
    const auto wanted = static_cast<uint32_t>(*id);
    const auto shown = picture_.extraScreens().shownCopy();
    if (std::find(shown.begin(), shown.end(), std::optional<DisplayID>(wanted)) != shown.end()) target = wanted;
  }
  if (target == v.inputDisplay.value()) return;
  road->releaseInput();
  v.inputDisplay.setValue(target);
}

void ViewChoices::setQualityMode(QualityMode mode) {
  auto road = road_.lock();
  if (!road) return;
  ViewerSession& v = road->current();
  if (!v.gate.value() || !v.peer) return;
  v.qualityMode = mode;
  v.peer->setQuality(mode, capture_->capturePixelHeight(road->displayID()));
  road->updateWallpaper();
  road->sendQualityInfo();
}

}  // namespace tessaly
