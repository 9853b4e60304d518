#include "TessalyCore/HostController/PowerCommands.h"

#include <utility>

#include "TessalyCore/Features/PowerAction.h"
#include "TessalyCore/Features/PowerActions.h"
#include "TessalyCore/Host/SessionState.h"
#include "TessalyCore/HostController/KeepAwake.h"
#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/Protocol/LockState.h"
#include "TessalyCore/Protocol/PowerResultMessage.h"
#include "TessalyCore/WebRTC/PeerSession.h"

namespace tessaly {

namespace {

constexpr const char* failed = "failed";

bool lockedNow(const std::shared_ptr<LoginSession>& session) {
  return session && SessionState::isScreenLocked(*session);
}

}  // namespace

std::shared_ptr<PowerCommands> PowerCommands::make(Dispatcher& dispatcher, std::shared_ptr<LoginSession> loginSession,
                                                   std::shared_ptr<PowerAssertions> power,
                                                   std::function<bool()> inputTrusted, std::weak_ptr<Road> road) {
  return std::make_shared<PowerCommands>(dispatcher, std::move(loginSession), std::move(power),
                                         std::move(inputTrusted), std::move(road));
}

PowerCommands::PowerCommands(Dispatcher& dispatcher, std::shared_ptr<LoginSession> loginSession,
                             std::shared_ptr<PowerAssertions> power, std::function<bool()> inputTrusted,
                             std::weak_ptr<Road> road)
    : dispatcher_(dispatcher),
      loginSession_(std::move(loginSession)),
      power_(std::move(power)),
      inputTrusted_(std::move(inputTrusted)),
      road_(std::move(road)) {}

void PowerCommands::restoreDisplayPower() {
  displayStep([this] {
    if (power_) power_->restoreDisplayPower();
  });
}

void PowerCommands::displayStep(std::function<void()> step) {
  if (sleeping_)
    afterSleep_.push_back(std::move(step));
  else
    step();
}

void PowerCommands::sleepDisplays(const std::string& text, const std::weak_ptr<ViewerSession>& viewerSession) {
  sleeping_ = true;
  Executor* mainQueue = &dispatcher_.main();
  dispatcher_.global().post([self = shared_from_this(), mainQueue, text, viewerSession]() mutable {
    const bool asleep = PowerActions::displayOff(self->power_.get());
    // Only the main queue's copy keeps the commands, so they are let go there.
    mainQueue->post([self = std::move(self), text, viewerSession, asleep] { self->slept(text, viewerSession, asleep); });
  });
}

void PowerCommands::slept(const std::string& text, const std::weak_ptr<ViewerSession>& viewerSession, bool asleep) {
  sleeping_ = false;
  if (ViewerSession::live(viewerSession))
    answer(text, asleep, asleep ? std::nullopt : std::optional<std::string>(failed));
  // What waited runs in order, up to the next sleep, which waits again.
  while (!sleeping_ && !afterSleep_.empty()) {
    auto step = std::move(afterSleep_.front());
    afterSleep_.pop_front();
    step();
  }
}

void PowerCommands::handlePower(const std::string& text) {
  auto road = road_.lock();
  if (!road) return;
  ViewerSession& v = road->current();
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
    case PowerAction::displayOff:
      displayStep([this, text, viewerSession] { sleepDisplays(text, viewerSession); });
      return;
    case PowerAction::displayOn:
      displayStep([this] {
        KeepAwake(power_).wakeDisplay();
        if (power_) power_->restoreDisplayPower();
      });
      answer(text, true);
      return;
    case PowerAction::restartApp: {
      answer(text, true);
      std::weak_ptr<Road> weakRoad = road_;
      dispatcher_.main().postAfter(restartDelay, [weakRoad] {
        if (auto r = weakRoad.lock()) r->restartApp();
      });
      return;
    }
  }
}

void PowerCommands::lock(const std::string& text, const std::weak_ptr<ViewerSession>& viewerSession) {
  auto watch = std::make_shared<LockWatch>();
  watch->global = &dispatcher_.global();
  watch->main = &dispatcher_.main();
  watch->session = loginSession_;
  watch->commands = weak_from_this();
  watch->text = text;
  watch->viewerSession = viewerSession;
  watch->global->post([watch] {
    const bool locked = lockedNow(watch->session);
    ViewerSession::post(*watch->main, watch->viewerSession, [watch, locked] {
      auto self = watch->commands.lock();
      if (!self || self->road_.expired()) return;
      if (locked) {
        self->answer(watch->text, true);
        return;
      }
      const auto& trusted = self->inputTrusted_;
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
  auto road = road_.lock();
  if (!road) return;
  answer(text, locked, locked ? std::nullopt : std::optional<std::string>(failed));
  if (!locked) return;
  ViewerSession& v = road->current();
  v.lastLocked = true;
  if (v.peer) {
    LockState state;
    state.t = "lock";
    state.locked = true;
    v.peer->sendJSON(state);
  }
}

void PowerCommands::answer(const std::string& text, bool ok, std::optional<std::string> reason) {
  auto road = road_.lock();
  if (!road) return;
  auto peer = road->current().peer;
  if (!peer) return;
  PowerResultMessage result;
  result.t = "power-result";
  result.action = text;
  result.ok = ok;
  result.reason = std::move(reason);
  peer->sendJSON(result);
}

}  // namespace tessaly
