#include "TessalyCore/HostController/PowerCommands.h"

#include <utility>

#include "TessalyCore/Features/PowerAction.h"
#include "TessalyCore/Features/PowerActions.h"
#include "TessalyCore/Host/SessionState.h"
#include "TessalyCore/HostController/HostController.h"
#include "TessalyCore/HostController/KeepAwake.h"
#include "TessalyCore/Protocol/LockState.h"
#include "TessalyCore/Protocol/PowerResultMessage.h"

namespace tessaly {

namespace {

constexpr const char* failed = "failed";

bool lockedNow(const std::shared_ptr<LoginSession>& session) {
  return session && SessionState::isScreenLocked(*session);
}

}  // namespace

std::shared_ptr<PowerCommands> PowerCommands::make(std::weak_ptr<HostController> host) {
  return std::make_shared<PowerCommands>(std::move(host));
}

void PowerCommands::install(SessionHooks& hooks) {
  std::weak_ptr<PowerCommands> weak = weak_from_this();
  hooks.handlePower = [weak](const std::string& text) {
    if (auto self = weak.lock()) self->handlePower(text);
  };
  hooks.restoreDisplayPower = [weak] {
    if (auto self = weak.lock()) self->restoreDisplayPower();
  };
}

void PowerCommands::restoreDisplayPower() {
  auto host = host_.lock();
  if (host && host->platform().power) host->platform().power->restoreDisplayPower();
}

void PowerCommands::handlePower(const std::string& text) {
  auto host = host_.lock();
  if (!host) return;
  ViewerSession& v = host->viewer();
  if (!v.gate.value() || !v.peer) return;
  const std::weak_ptr<ViewerSession> viewerSession = v.weak_from_this();
  const auto action = powerAction(text);
  if (!action) {
    answer(text, false, "bad-action");
    return;
  }
  switch (*action) {
    case PowerAction::lock:
      lock(text, viewerSession);
      return;
    case PowerAction::displayOff: {
      std::weak_ptr<PowerCommands> weak = weak_from_this();
      Executor* mainQueue = &host->main();
      host->dispatcher().global().post([weak, mainQueue, power = host->platform().power, text, viewerSession] {
        const bool asleep = PowerActions::displayOff(power.get());
        ViewerSession::post(*mainQueue, viewerSession, [weak, text, asleep] {
          if (auto self = weak.lock()) self->answer(text, asleep, asleep ? std::nullopt : std::optional<std::string>(failed));
        });
      });
      return;
    }
    case PowerAction::displayOn:
      KeepAwake(host->platform().power).wakeDisplay();
      restoreDisplayPower();
      answer(text, true);
      return;
    case PowerAction::restartApp: {
      answer(text, true);
      std::weak_ptr<HostController> weakHost = host;
      host->main().postAfter(restartDelay, [weakHost] {
        auto h = weakHost.lock();
        if (h && h->onRestartApp()) h->onRestartApp()();
      });
      return;
    }
  }
}

void PowerCommands::lock(const std::string& text, const std::weak_ptr<ViewerSession>& viewerSession) {
  auto host = host_.lock();
  if (!host) return;
  auto watch = std::make_shared<LockWatch>();
  watch->global = &host->dispatcher().global();
  watch->main = &host->main();
  watch->session = host->platform().loginSession;
  watch->commands = weak_from_this();
  watch->text = text;
  watch->viewerSession = viewerSession;
  watch->global->post([watch] {
    const bool locked = lockedNow(watch->session);
    ViewerSession::post(*watch->main, watch->viewerSession, [watch, locked] {
      auto self = watch->commands.lock();
      auto h = self ? self->host_.lock() : nullptr;
      if (!h) return;
      if (locked) {
        self->answer(watch->text, true);
        return;
      }
      const auto& trusted = h->platform().inputTrusted;
      if (!trusted || !trusted()) {
        self->answer(watch->text, false, "needs-accessibility");
        return;
      }
      watch->global->post([watch] {
        PowerActions::lockScreen(watch->session.get());
        readLater(watch, 1);
      });
    });
  });
}

void PowerCommands::readLater(const std::shared_ptr<const LockWatch>& watch, int reading) {
  watch->global->postAfter(lockReadingInterval, [watch, reading] {
    const bool locked = lockedNow(watch->session);
    if (!locked && reading < lockReadings) {
      readLater(watch, reading + 1);
      return;
    }
    ViewerSession::post(*watch->main, watch->viewerSession, [watch, locked] {
      if (auto self = watch->commands.lock()) self->lockWatched(watch->text, locked);
    });
  });
}

void PowerCommands::lockWatched(const std::string& text, bool locked) {
  auto host = host_.lock();
  if (!host) return;
  answer(text, locked, locked ? std::nullopt : std::optional<std::string>(failed));
  if (!locked) return;
  ViewerSession& v = host->viewer();
  v.lastLocked = true;
  if (v.peer) {
    LockState state;
    state.t = "lock";
    state.locked = true;
    v.peer->sendJSON(state);
  }
}

void PowerCommands::answer(const std::string& text, bool ok, std::optional<std::string> reason) {
  auto host = host_.lock();
  if (!host || !host->viewer().peer) return;
  PowerResultMessage result;
  result.t = "power-result";
  result.action = text;
  result.ok = ok;
  result.reason = std::move(reason);
  host->viewer().peer->sendJSON(result);
}

}  // namespace tessaly
