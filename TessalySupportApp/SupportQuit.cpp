// Quitting, relaunching and the clean shutdown of the host.
#include <memory>

#include "TessalySupportApp/SupportApp.h"
#include "TessalySupportApp/SupportPlatform.h"
#include "TessalySupportApp/SupportWindow.h"

namespace tessaly::support {

void SupportApp::shutDownHostThen(std::function<void()> action) {
  // One finish step, two triggers: the host's completion and the fallback.
  auto ran = std::make_shared<bool>(false);
  auto finish = [ran, action = std::move(action)] {
    if (*ran) return;
    *ran = true;
    action();
  };
  Executor* main = parts_.main;
  host_->shutdownSupport([main, finish] { main->post(finish); });
  main->postAfter(shutdownFallback, finish);
}

void SupportApp::quitCleanly() {
  if (quitting_ || terminated_) return;
  quitting_ = true;
  // A start from now on waits until this copy has let go of its code.
  if (parts_.instance) parts_.instance->leaving();
  if (host_ && started_ && !shutDown_) {
    std::weak_ptr<SupportApp> weak = weak_from_this();
    shutDownHostThen([weak] {
      if (auto self = weak.lock()) {
        self->shutDown_ = true;
        self->requestTermination();
      }
    });
    return;
  }
  requestTermination();
}

void SupportApp::requestTermination() {
  if (terminated_) return;
  if (parts_.instance) parts_.instance->leaving();
  if (shutDown_ || !host_ || !started_) {
    terminateOnce();
    return;
  }
  std::weak_ptr<SupportApp> weak = weak_from_this();
  shutDownHostThen([weak] {
    if (auto self = weak.lock()) self->terminateOnce();
  });
}

void SupportApp::terminateOnce() {
  if (terminated_) return;
  terminated_ = true;
  // The one-copy lock stays held: the process lets go of it at its very
  // end, once nothing of it may still write the secret store.
  parts_.platform->terminate();
}

bool SupportApp::windowShouldClose() {
  if (model_.connected()) {
    // Without a tray nothing else leads back to the window: it stays among
    // the open windows instead of hiding.
    noteTray();
    if (parts_.window && model_.hasTray()) {
      parts_.window->hide();
    } else if (parts_.window) {
      parts_.window->minimize();
    }
    return false;
  }
  return true;
}

void SupportApp::handleReopen() { showWindow(); }

void SupportApp::reopen() {
  // The new copy finds this one leaving and waits for it to let go.
  if (parts_.instance) parts_.instance->leaving();
  parts_.platform->relaunch();
  std::weak_ptr<SupportApp> weak = weak_from_this();
  parts_.main->post([weak] {
    if (auto self = weak.lock()) self->quitCleanly();
  });
}

}  // namespace tessaly::support
