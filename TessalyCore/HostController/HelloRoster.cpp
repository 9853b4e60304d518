#include "TessalyCore/HostController/HelloRoster.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "TessalyCore/Host/SessionState.h"
#include "TessalyCore/HostController/HostController.h"
#include "TessalyCore/Protocol/CaptureInfo.h"
#include "TessalyCore/Protocol/HostHello.h"
#include "TessalyCore/Protocol/PointerVideoMessage.h"
#include "TessalyCore/Protocol/RosterMessage.h"

namespace tessaly {

std::shared_ptr<HelloRoster> HelloRoster::make(std::weak_ptr<HostController> host) {
  return std::make_shared<HelloRoster>(std::move(host));
}

void HelloRoster::install(SessionHooks& hooks) {
  std::weak_ptr<HelloRoster> weak = weak_from_this();
  hooks.broadcastRoster = [weak] {
    if (auto self = weak.lock()) self->broadcastRoster();
  };
}

void HelloRoster::readFacts(bool guest, const std::weak_ptr<ViewerSession>& viewerSession, std::function<void(const Facts&)> done) {
  auto host = host_.lock();
  if (!host) return;
  auto session = host->platform().loginSession;
  auto print = host->printService();
  Executor* mainQueue = &host->main();
  host->dispatcher().global().post([session, print, guest, viewerSession, mainQueue, done = std::move(done)] {
    Facts facts;
    facts.locked = session && SessionState::isScreenLocked(*session);
    facts.printerListed = !guest && print && !print->printers().names.empty();
    ViewerSession::post(*mainQueue, viewerSession, [done, facts] { done(facts); });
  });
}

void HelloRoster::sendHello(const Facts& facts) {
  auto host = host_.lock();
  if (!host) return;
  ViewerSession& v = host->viewer();
  HostHello::Facts caps;
  caps.guest = v.accepted && v.accepted->isGuest;
  caps.accessibilityTrusted = host->platform().inputTrusted && host->platform().inputTrusted();
  caps.systemAudio = host->platform().capture->canCaptureAudio();
  caps.printerListed = facts.printerListed;
  caps.unlockAllowed = host->isUnlockAllowed();
  caps.displayCount = host->displays().size();
  caps.extraScreenTracks = v.peer ? static_cast<size_t>(v.peer->extraCount()) : 0;
  auto peer = v.peer;
  if (!peer) return;
  const bool control = v.controllerToken.value() == std::optional<std::string>("admin");
  peer->sendJSON(HostHello(HostHello::capabilities(caps), host->displays(), host->displayID(), facts.locked, "admin",
                           control));
  peer->sendJSON(CaptureInfo(host->capturer().captureMode()));
  PointerVideoMessage pointer;
  pointer.t = "pointer-video";
  pointer.on = host->pointerInVideo();
  peer->sendJSON(pointer);
}

void HelloRoster::broadcastRoster() {
  auto host = host_.lock();
  if (!host) return;
  if (host->hooks().refreshQuality) host->hooks().refreshQuality();
  ViewerSession& v = host->viewer();
  const bool primaryIn = v.peer && v.gate.value();

  std::vector<RosterViewer> viewers;
  if (primaryIn) viewers.push_back({"admin", v.viewerEmail.value_or("Admin"), "admin"});
  std::vector<std::shared_ptr<Watcher>> watchers;
  for (const auto& [id, w] : host->watchers())
    if (w->gate) watchers.push_back(w);
  std::sort(watchers.begin(), watchers.end(), [](const auto& a, const auto& b) { return a->gen < b->gen; });
  for (const auto& w : watchers) viewers.push_back({w->session, w->name, "watcher"});

  const auto controller = v.controllerToken.value();
  if (primaryIn) {
    std::optional<RosterMessage::Invite> invite;
    const auto& code = host->watchCode();
    if (code && code->isUsable(host->tempKeeper().now())) invite = RosterMessage::Invite{code->value, code->expires.ms()};
    v.peer->sendJSON(RosterMessage("admin", controller, HostController::maxViewers, viewers, invite));
  }
  for (const auto& w : watchers)
    if (w->peer) w->peer->sendJSON(RosterMessage(w->session, controller, HostController::maxViewers, viewers));
  if (host->onViewersChanged()) host->onViewersChanged()();
}

}  // namespace tessaly
