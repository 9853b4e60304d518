#include "TessalyCore/HostController/HandOver.h"

#include "TessalyCore/HostController/HostController.h"
#include "TessalyCore/Protocol/ControlDenied.h"
#include "TessalyCore/Security/TempPassword.h"

namespace tessaly {

namespace {

constexpr const char* kAdminToken = "admin";

// The signed-in watcher named `id`; null otherwise.
std::shared_ptr<Watcher> signedInWatcher(HostController& host, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  auto it = host.watchers().find(*id);
  if (it == host.watchers().end() || !it->second->gate.load()) return nullptr;
  return it->second;
}

}  // namespace

std::shared_ptr<HandOver> HandOver::make(std::weak_ptr<HostController> host) {
  return std::make_shared<HandOver>(std::move(host));
}

void HandOver::install(SessionHooks& hooks) {
  std::weak_ptr<HandOver> weak = weak_from_this();
  hooks.grant = [weak](const std::optional<std::string>& id) {
    if (auto self = weak.lock()) self->grant(id);
  };
  hooks.revoke = [weak] {
    if (auto self = weak.lock()) self->revoke();
  };
  hooks.deny = [weak](const std::optional<std::string>& id) {
    if (auto self = weak.lock()) self->deny(id);
  };
  hooks.kick = [weak](const std::optional<std::string>& who) {
    if (auto self = weak.lock()) self->kick(who);
  };
  hooks.invite = [weak](bool on) {
    if (auto self = weak.lock()) self->invite(on);
  };
}

void HandOver::grant(const std::optional<std::string>& id) {
  auto host = host_.lock();
  if (!host || !signedInWatcher(*host, id)) return;
  if (host->viewer().controllerToken.value() == id) return;
  host->changeController(*id);
}

void HandOver::revoke() {
  auto host = host_.lock();
  if (!host || host->viewer().controllerToken.value() == std::optional<std::string>(kAdminToken)) return;
  host->changeController(kAdminToken);
}

void HandOver::deny(const std::optional<std::string>& id) {
  auto host = host_.lock();
  if (!host) return;
  auto watcher = signedInWatcher(*host, id);
  if (!watcher || !watcher->peer) return;
  watcher->peer->sendJSON(ControlDenied{"ctl-denied"});
}

void HandOver::kick(const std::optional<std::string>& who) {
  auto host = host_.lock();
  if (!host || !who) return;
  auto it = host->watchers().find(*who);
  if (it == host->watchers().end()) return;
  auto watcher = it->second;
  host->endWatcher(watcher, "removed by the person in charge", true, std::string("removed"));
}

void HandOver::invite(bool on) {
  auto host = host_.lock();
  if (!host) return;
  const ViewerSession& v = host->viewer();
  if (!v.peer || !v.gate.value()) return;
  const Date now = host->tempKeeper().now();
  auto& code = host->watchCode();
  if (!on) {
    code.reset();
  } else if (!code || !code->isUsable(now)) {
    code = WatchCode(TempPassword::generate(), now);
  }
  host->tempKeeper().announce(true, now);
  host->broadcastRoster();
}

}  // namespace tessaly
