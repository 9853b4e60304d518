#include "TessalyCore/HostController/HandOver.h"

#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/Protocol/ControlDenied.h"
#include "TessalyCore/Security/TempPassword.h"
#include "TessalyCore/WebRTC/PeerSession.h"

namespace tessaly {

std::shared_ptr<HandOver> HandOver::make(Parts parts, Road& road) { return std::make_shared<HandOver>(parts, road); }

std::shared_ptr<Watcher> HandOver::signedInWatcher(const std::optional<std::string>& id) const {
  if (!id) return nullptr;
  auto it = parts_.watchers.find(*id);
  if (it == parts_.watchers.end() || !it->second->gate.load()) return nullptr;
  return it->second;
}

void HandOver::grant(const std::optional<std::string>& id) {
  if (!signedInWatcher(id)) return;
  const ControlHolder holder = ControlHolder::watcher(*id);
  if (road_.current().controllerToken.is(holder)) return;
  road_.changeController(holder);
}

void HandOver::revoke() {
  if (road_.current().controllerToken.is(ControlHolder::primary())) return;
  road_.changeController(ControlHolder::primary());
}

void HandOver::deny(const std::optional<std::string>& id) {
  auto watcher = signedInWatcher(id);
  if (!watcher || !watcher->peer) return;
  watcher->peer->sendJSON(ControlDenied{"ctl-denied"});
}

void HandOver::kick(const std::optional<std::string>& who) {
  if (!who) return;
  auto it = parts_.watchers.find(*who);
  if (it == parts_.watchers.end()) return;
  auto watcher = it->second;
  road_.endWatcher(watcher, "removed by the person in charge", true, std::string("removed"));
}

void HandOver::invite(bool on) {
  const ViewerSession& v = road_.current();
  if (!v.peer || !v.gate.value()) return;
  const Date now = parts_.temp.now();
  auto& code = parts_.watchCode;
  if (!on) {
    code.reset();
  } else if (!code || !code->isUsable(now)) {
    code = WatchCode(TempPassword::generate(), now);
  }
  parts_.temp.announce(true, now);
  road_.broadcastRoster();
}

}  // namespace tessaly
