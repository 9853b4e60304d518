#include "TessalyCore/HostController/HelloRoster.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "TessalyCore/Host/SessionState.h"
#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/WebRTC/PeerSession.h"
#include "TessalyCore/Protocol/CaptureInfo.h"
#include "TessalyCore/Protocol/HostHello.h"
#include "TessalyCore/Protocol/PointerVideoMessage.h"
#include "TessalyCore/Protocol/RosterMessage.h"

namespace tessaly {

std::shared_ptr<HelloRoster> HelloRoster::make(const HostPlatform& platform, std::shared_ptr<const PrintService> print,
                                               const ScreenCapturer& capturer, int maxViewers,
                                               std::weak_ptr<Road> road) {
  return std::make_shared<HelloRoster>(platform, std::move(print), capturer, maxViewers, std::move(road));
}

void HelloRoster::readFacts(bool guest, const std::weak_ptr<ViewerSession>& viewerSession, std::function<void(const Facts&)> done) {
  if (road_.expired()) return;
  auto session = platform_.loginSession;
  auto print = print_;
  Executor* mainQueue = &platform_.dispatcher->main();
  platform_.dispatcher->global().post([session, print, guest, viewerSession, mainQueue, done = std::move(done)] {
    Facts facts;
    facts.locked = session && SessionState::isScreenLocked(*session);
    facts.printerListed = !guest && print && !print->printers().names.empty();
    ViewerSession::post(*mainQueue, viewerSession, [done, facts] { done(facts); });
  });
}

void HelloRoster::sendHello(const Facts& facts) {
  auto road = road_.lock();
  if (!road) return;
  ViewerSession& v = road->current();
  HostHello::Facts caps;
  caps.guest = v.accepted && v.accepted->isGuest;
  caps.accessibilityTrusted = platform_.inputTrusted && platform_.inputTrusted();
  caps.systemAudio = platform_.capture->canCaptureAudio();
  caps.printerListed = facts.printerListed;
  caps.unlockAllowed = road->isUnlockAllowed();
  caps.displayCount = road->displays().size();
  caps.extraScreenTracks = v.peer ? static_cast<size_t>(v.peer->extraCount()) : 0;
  auto peer = v.peer;
  if (!peer) return;
  const bool control = v.controllerToken.is(ControlHolder::primary());
  peer->sendJSON(HostHello(HostHello::capabilities(caps), road->displays(), road->displayID(), facts.locked, "admin",
                           control));
  peer->sendJSON(CaptureInfo(capturer_.captureMode()));
  PointerVideoMessage pointer;
  pointer.t = "pointer-video";
  pointer.on = road->pointerInVideo();
  peer->sendJSON(pointer);
}

void HelloRoster::broadcastRoster() {
  auto road = road_.lock();
  if (!road) return;
  road->refreshQuality();
  ViewerSession& v = road->current();
  const bool primaryIn = v.peer && v.gate.value();

  std::vector<RosterViewer> viewers;
  if (primaryIn) viewers.push_back({"admin", v.viewerEmail.value_or("Admin"), "admin"});
  std::vector<std::shared_ptr<Watcher>> watchers = road->signedInWatchers();
  std::sort(watchers.begin(), watchers.end(), [](const auto& a, const auto& b) { return a->gen < b->gen; });
  for (const auto& w : watchers) viewers.push_back({w->session, w->name, "watcher"});

  const auto controller = v.controllerToken.value().rosterName();
  if (primaryIn) {
    std::optional<RosterMessage::Invite> invite;
    const auto& code = road->watchCode();
    if (code && code->isUsable(Date::now(platform_.dispatcher->wallClock())))
      invite = RosterMessage::Invite{code->value, code->expires.ms()};
    v.peer->sendJSON(RosterMessage("admin", controller, maxViewers_, viewers, invite));
  }
  for (const auto& w : watchers)
    if (w->peer) w->peer->sendJSON(RosterMessage(w->session, controller, maxViewers_, viewers));
  road->viewersChanged();
}

}  // namespace tessaly
