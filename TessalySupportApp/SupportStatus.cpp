// The host's status in the window, the session panel, the tray and the
// badge; consent.
#include "TessalyCore/Features/SessionPanel.h"
#include "TessalyCore/Support/Log.h"
#include "TessalySupportApp/StatusIndicator.h"
#include "TessalySupportApp/SupportApp.h"
#include "TessalySupportApp/SupportPlatform.h"
#include "TessalySupportApp/SupportWindow.h"

namespace tessaly::support {

namespace {
std::string describe(const HostState& status) {
  switch (status.kind) {
    case HostState::Kind::stopped: return "stopped";
    case HostState::Kind::connecting: return "connecting";
    case HostState::Kind::waiting: return "waiting";
    case HostState::Kind::authenticating: return "authenticating";
    case HostState::Kind::active: return "active";
    case HostState::Kind::problem: return "problem(\"" + status.problem + "\")";
  }
  return "?";
}
}  // namespace

void SupportApp::statusChanged(const HostState& status) {
  bool wasConnected = model_.connected();
  bool active = status.kind == HostState::Kind::active;
  noteTray();
  model_.setConnected(active);
  updatePanel(active);

  if (auto& indicator = parts_.indicator) {
    if (active) {
      indicator->setBadge(true);
      if (!indicator->hasItem()) {
        std::weak_ptr<SupportApp> weak = weak_from_this();
        auto with = [weak](void (SupportApp::*method)()) {
          return [weak, method] {
            if (auto self = weak.lock()) ((*self).*method)();
          };
        };
        indicator->showItem({with(&SupportApp::showWindow), with(&SupportApp::stopSession),
                             with(&SupportApp::quitNow)});
      }
    } else {
      indicator->setBadge(false);
      indicator->removeItem();
    }
  }

  auto& window = parts_.window;
  bool visible = window && window->isVisible();
  Log::info("support status: " + describe(status) + ", window visible: " + (visible ? "true" : "false"));
  if (wasConnected && !active && window && !window->isVisible() && !window->isMinimized()) {
    Log::info("the session ended with the window hidden: quitting");
    std::weak_ptr<SupportApp> weak = weak_from_this();
    parts_.main->post([weak] {
      if (auto self = weak.lock()) self->quitCleanly();
    });
  }
  parts_.platform->holdDisplayAwake(active);

  switch (status.kind) {
    case HostState::Kind::problem:
      model_.setProblem(status.problem);
      model_.setAsking(false);
      break;
    case HostState::Kind::stopped:
      model_.setAsking(false);
      break;
    case HostState::Kind::connecting:
    case HostState::Kind::waiting:
      if (model_.problem()) model_.setProblem(std::nullopt);
      model_.setAsking(false);
      break;
    case HostState::Kind::authenticating:
    case HostState::Kind::active:
      if (model_.problem()) model_.setProblem(std::nullopt);
      break;
  }
}

void SupportApp::updatePanel(bool active) {
  if (!parts_.panelDesktop) return;
  if (!sessionPanel_) {
    sessionPanel_ = SessionPanel::make(*parts_.main, parts_.panelDesktop);
    std::weak_ptr<SupportApp> weak = weak_from_this();
    sessionPanel_->setOnDisconnect([weak] {
      auto self = weak.lock();
      if (self && self->host_) self->host_->disconnectViewer();
    });
    sessionPanel_->setOnOpen([weak] {
      if (auto self = weak.lock()) self->showWindow();
    });
    // No message handler: the support application's panel has no composer.
  }
  std::optional<SessionPanel::State> state;
  if (active) {
    state = SessionPanel::State{true, std::nullopt, false, host_ ? host_->watcherCount() : 0,
                                true, SessionPanel::State::computerWord, "", {}};
  }
  sessionPanel_->update(state);
}

void SupportApp::consentRequested(std::function<void(bool)> reply) {
  pendingAnswer_ = std::move(reply);  // an older unanswered reply is dropped
  model_.setAsking(true);
  if (parts_.window) {
    parts_.window->present();
    parts_.window->beep();
  }
}

void SupportApp::answer(bool allow) {
  model_.setAsking(false);
  auto reply = std::move(pendingAnswer_);
  pendingAnswer_ = nullptr;
  if (reply) reply(allow);
}

void SupportApp::showWindow() {
  if (parts_.window) parts_.window->present();
}

void SupportApp::stopSession() {
  if (host_) host_->disconnectViewer();
}

void SupportApp::quitNow() { quitCleanly(); }

}  // namespace tessaly::support
