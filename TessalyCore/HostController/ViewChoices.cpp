#include "TessalyCore/HostController/ViewChoices.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "TessalyCore/Capture/DisplayChoice.h"
#include "TessalyCore/Capture/ScreensMessage.h"
#include "TessalyCore/HostController/HostController.h"
#include "TessalyCore/Protocol/DisplayChangedMessage.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

namespace {

DisplayChangedMessage displayMessage(const HostController& host, std::vector<DisplayInfo> displays) {
  DisplayChangedMessage message;
  message.t = "display";
  message.id = host.displayID();
  message.displays = std::move(displays);
  return message;
}

bool listed(const std::vector<DisplayInfo>& displays, uint32_t id) {
  return std::any_of(displays.begin(), displays.end(), [id](const DisplayInfo& d) { return d.id == id; });
}

}  // namespace

std::shared_ptr<ViewChoices> ViewChoices::make(std::weak_ptr<HostController> host) {
  return std::make_shared<ViewChoices>(std::move(host));
}

void ViewChoices::install(SessionHooks& hooks) {
  std::weak_ptr<ViewChoices> weak = weak_from_this();
  hooks.switchDisplay = [weak](std::optional<int64_t> id, const std::weak_ptr<ViewerSession>& viewerSession) {
    if (auto self = weak.lock()) self->switchDisplay(id, viewerSession);
  };
  hooks.setExtraScreens = [weak](const std::vector<uint32_t>& ids, const std::weak_ptr<ViewerSession>& viewerSession) {
    if (auto self = weak.lock()) self->setExtraScreens(ids, viewerSession);
  };
  hooks.focusScreen = [weak](std::optional<int64_t> id) {
    if (auto self = weak.lock()) self->focusScreen(id);
  };
  hooks.setQualityMode = [weak](QualityMode mode) {
    if (auto self = weak.lock()) self->setQualityMode(mode);
  };
  if (auto host = host_.lock()) {
    host->extraScreens().setOnSlotsChanged([weak](const Slots& slots) {
      auto self = weak.lock();
      auto h = self ? self->host_.lock() : nullptr;
      if (!h || !h->viewer().peer || !h->viewer().gate.value()) return;
      self->slotsShown(h->viewer().peer, slots);
    });
  }
}

std::shared_ptr<HostController> ViewChoices::current(const std::weak_ptr<ViewerSession>& viewerSession) const {
  auto host = host_.lock();
  if (!host || !ViewerSession::live(viewerSession)) return nullptr;
  return host;
}

void ViewChoices::listDisplays(std::function<void(const Listing&)> done) {
  auto host = host_.lock();
  if (!host) return;
  auto capture = host->platform().capture;
  Executor* main = &host->main();
  std::weak_ptr<ViewChoices> weak = weak_from_this();
  host->dispatcher().global().post([capture, main, weak, done = std::move(done)] {
    auto listing = std::make_shared<Listing>(capture->availableDisplays());
    main->post([weak, done, listing] {
      if (weak.lock()) done(*listing);
    });
  });
}

// ---- the main display ----

void ViewChoices::switchDisplay(std::optional<int64_t> id, const std::weak_ptr<ViewerSession>& viewerSession) {
  auto host = current(viewerSession);
  if (!host || !host->viewer().gate.value()) return;
  auto target = DisplayChoice::resolve(id, host->displays(), host->displayID());
  if (!target) return;
  ViewerSession& v = host->viewer();
  if (v.switchingDisplay) {
    v.pendingDisplay = *target;
    return;
  }
  v.switchingDisplay = true;
  if (host->hooks().stopWhiteboard) host->hooks().stopWhiteboard();
  switchTask(viewerSession, *target);
}

void ViewChoices::switchTask(const std::weak_ptr<ViewerSession>& viewerSession, uint32_t target) {
  auto host = current(viewerSession);
  if (!host) return;
  host->injector().releaseAll();
  const uint32_t previous = host->displayID();
  std::weak_ptr<ViewChoices> weak = weak_from_this();
  listDisplays([weak, viewerSession, target, previous](const Listing& listing) {
    if (auto self = weak.lock()) self->listedForSwitch(viewerSession, target, previous, listing);
  });
}

void ViewChoices::listedForSwitch(const std::weak_ptr<ViewerSession>& viewerSession, uint32_t target, uint32_t previous, const Listing& listing) {
  auto host = current(viewerSession);
  if (!host) return;
  if (!listing) {
    Log::error("display switch failed: " + listing.error().text());
    restore(viewerSession, previous);
    return;
  }
  host->displays() = *listing;
  if (!listed(host->displays(), target)) {
    // The display went away meanwhile: the viewer keeps what it sees.
    if (auto peer = host->viewer().peer) peer->sendJSON(displayMessage(*host, host->displays()));
    finishSwitch(viewerSession);
    return;
  }
  host->setDisplayID(target);
  std::weak_ptr<ViewChoices> weak = weak_from_this();
  host->capturer().start(target, [weak, viewerSession, previous](const CaptureStatus& status) {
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
  auto host = current(viewerSession);
  if (!host) return;
  host->setDisplayID(previous);
  std::weak_ptr<ViewChoices> weak = weak_from_this();
  // Whatever this start gives, everybody is told the display shown.
  host->capturer().start(previous, [weak, viewerSession](const CaptureStatus&) {
    auto self = weak.lock();
    if (!self || !self->current(viewerSession)) return;
    self->afterSwitch(viewerSession);
    self->finishSwitch(viewerSession);
  });
}

void ViewChoices::afterSwitch(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto host = current(viewerSession);
  if (!host) return;
  ViewerSession& v = host->viewer();
  v.inputDisplay.setValue(std::nullopt);
  host->pointerTracker().forgetLocation();
  const auto message = displayMessage(*host, host->displays());
  if (auto peer = v.peer) {
    peer->setQuality(v.qualityMode, host->platform().capture->capturePixelHeight(host->displayID()));
    peer->sendJSON(message);
  }
  for (const auto& [id, w] : host->watchers())
    if (w->gate && w->peer) w->peer->sendJSON(message);
  if (!v.wantedExtras.empty()) setExtraScreens(v.wantedExtras, viewerSession);
}

void ViewChoices::finishSwitch(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto host = current(viewerSession);
  if (!host) return;
  ViewerSession& v = host->viewer();
  v.switchingDisplay = false;
  if (!v.pendingDisplay) return;
  const uint32_t next = *v.pendingDisplay;
  v.pendingDisplay.reset();
  switchDisplay(next, viewerSession);
}

// ---- the extra screens ----

void ViewChoices::setExtraScreens(const std::vector<uint32_t>& ids, const std::weak_ptr<ViewerSession>& viewerSession) {
  auto host = current(viewerSession);
  if (!host) return;
  ViewerSession& v = host->viewer();
  if (!v.gate.value() || !v.peer || v.peer->extraCount() < 1) return;
  v.wantedExtras = ids;
  std::weak_ptr<PeerSession> weakPeer = v.peer;
  const uint32_t primary = host->displayID();
  std::weak_ptr<ViewChoices> weak = weak_from_this();
  listDisplays([weak, viewerSession, weakPeer, primary, ids](const Listing& listing) {
    auto self = weak.lock();
    auto h = self ? self->host_.lock() : nullptr;
    if (!h) return;
    // A new listing is kept whatever happened to the session meanwhile.
    if (listing) h->displays() = *listing;
    auto peer = weakPeer.lock();
    if (!self->current(viewerSession) || !peer || h->viewer().peer != peer) return;
    // All screens on the main track leave nothing for the extra ones.
    std::vector<DisplayID> wanted;
    if (primary != 0) wanted.assign(ids.begin(), ids.end());
    std::set<DisplayID> available;
    for (const auto& d : h->displays()) available.insert(d.id);
    h->extraScreens().apply(wanted, primary, available, peer, [weak, viewerSession, weakPeer](const Slots& slots) {
      auto me = weak.lock();
      auto p = weakPeer.lock();
      auto current = me ? me->current(viewerSession) : nullptr;
      if (!current || !p || current->viewer().peer != p) return;
      me->slotsShown(p, slots);
    });
  });
}

void ViewChoices::slotsShown(const std::shared_ptr<PeerSession>& peer, const Slots& slots) {
  auto host = host_.lock();
  if (!host) return;
  const auto message = ScreensMessage::from(slots, peer->extraMids());
  ViewerSession& v = host->viewer();
  if (auto input = v.inputDisplay.value(); input && *input != host->displayID()) {
    const bool shown = std::any_of(message.slots.begin(), message.slots.end(),
                                   [&](const ScreensMessage::Slot& s) { return s.id == *input; });
    if (!shown) v.inputDisplay.setValue(std::nullopt);
  }
  peer->sendJSON(message);
}

// ---- input focus and quality ----

void ViewChoices::focusScreen(std::optional<int64_t> id) {
  auto host = host_.lock();
  if (!host) return;
  ViewerSession& v = host->viewer();
  if (!v.gate.value() || !v.peer) return;
  std::optional<uint32_t> target;
  if (id && *id >= 0 && *id <= std::numeric_limits<uint32_t>::max() && *id != host->displayID()) {
    const auto wanted = static_cast<uint32_t>(*id);
    const auto shown = host->extraScreens().shownCopy();
    if (std::find(shown.begin(), shown.end(), std::optional<DisplayID>(wanted)) != shown.end()) target = wanted;
  }
  if (target == v.inputDisplay.value()) return;
  host->injector().releaseAll();
  v.inputDisplay.setValue(target);
}

void ViewChoices::setQualityMode(QualityMode mode) {
  auto host = host_.lock();
  if (!host) return;
  ViewerSession& v = host->viewer();
  if (!v.gate.value() || !v.peer) return;
  v.qualityMode = mode;
  v.peer->setQuality(mode, host->platform().capture->capturePixelHeight(host->displayID()));
  if (host->hooks().updateWallpaper) host->hooks().updateWallpaper();
  if (host->hooks().sendQualityInfo) host->hooks().sendQualityInfo();
}

}  // namespace tessaly
