#include "TessalySupportApp/SupportApp.h"

#include <chrono>
#include <cmath>

#include "TessalySupportApp/DiagnosticsReport.h"
#include "TessalySupportApp/StatusIndicator.h"

#include "TessalyCore/Security/DeviceIdentity.h"
#include "TessalyCore/Security/TempPassword.h"
#include "TessalyCore/Signal/FirebaseConfig.h"
#include "TessalyCore/Support/Date.h"
#include "TessalyCore/Support/Log.h"
#include "TessalySupportApp/SupportPlatform.h"
#include "TessalySupportApp/SupportStore.h"
#include "TessalySupportApp/SupportWindow.h"

namespace tessaly::support {

namespace {
constexpr auto tickInterval = std::chrono::seconds(1);
constexpr auto paneDelay = std::chrono::milliseconds(1500);
}  // namespace

std::shared_ptr<SupportApp> SupportApp::make(Parts parts) {
  return std::shared_ptr<SupportApp>(new SupportApp(std::move(parts)));
}

SupportApp::SupportApp(Parts parts) : parts_(std::move(parts)) {}

void SupportApp::launch() {
  if (!parts_.instance) return launchAlone();
  std::weak_ptr<SupportApp> weak = weak_from_this();
  parts_.instance->claim(
      [weak](InstanceGuard::Claim claim) {
        if (auto self = weak.lock()) self->claimed(claim);
      },
      [weak] {
        if (auto self = weak.lock()) self->handleReopen();
      });
}

void SupportApp::claimed(InstanceGuard::Claim claim) {
  switch (claim) {
    case InstanceGuard::Claim::held:
      return launchAlone();
    case InstanceGuard::Claim::handedOver:
      // Nothing was built and nothing asked: the running copy keeps its code.
      Log::info("the helper is already running: its window comes forward and this start ends");
      return terminateOnce();
    case InstanceGuard::Claim::unanswered:
      Log::warn("the helper is already running but neither answers nor ends: this start builds no host");
      if (parts_.window) parts_.window->present();
      model_.setProblem(std::string(alreadyRunningText));
      return;
    case InstanceGuard::Claim::unguarded:
      // Two hosts could then announce one code: nothing is built or asked.
      if (parts_.window) parts_.window->present();
      model_.setProblem(std::string(unguardedText));
      return;
  }
}

void SupportApp::launchAlone() {
  auto& platform = *parts_.platform;
  screenAtLaunch_ = platform.screenCaptureAllowed();
  model_.setScreenAllowed(screenAtLaunch_);
  model_.setScreenHint(platform.screenCaptureHint());
  noteTray();
  model_.setAccessibilityAllowed(platform.accessibilityTrusted());

  // The window is on the screen before the store is asked: the store may
  // prompt, and takes as long as the person leaves its prompt open.
  model_.setActions(makeActions());
  if (parts_.window) parts_.window->present();

  std::weak_ptr<SupportApp> weak = weak_from_this();
  Executor* main = parts_.main;
  storeQueue().post([store = parts_.store, weak, main] {
    auto stored = std::make_shared<Stored>(loadStored(*store));
    main->post([weak, stored] {
      if (auto self = weak.lock()) self->continueLaunch(*stored);
    });
  });
}

SupportApp::Stored SupportApp::loadStored(const SupportStore& store) {
  Stored stored;
  auto code = store.read("code");
  if (!code || !DeviceIdentity::isSupportCode(*code)) {
    code = DeviceIdentity::generateSupportCode();
    stored.kept = store.write(*code, "code") && stored.kept;
  }
  stored.code = *code;
  // A stored password is kept exactly as read; the host normalises it.
  auto password = store.read("password");
  if (!password || !TempPassword::normalize(*password)) {
    password = TempPassword::generate();
    stored.kept = store.write(*password, "password") && stored.kept;
  }
  stored.password = *password;
  return stored;
}

void SupportApp::continueLaunch(const Stored& stored) {
  // Closed before the store answered: nothing more to build.
  if (quitting_ || terminated_) return;
  auto& platform = *parts_.platform;
  model_.setCode(stored.code);
  if (!stored.kept) model_.setCodeKept(false);
  const std::string* password = &stored.password;

  auto bytes = platform.readSettings();
  auto config = bytes ? FirebaseConfig::parsePublicSettings(*bytes) : std::nullopt;
  if (!config) {
    Log::warn(bytes ? "the settings file beside the program does not parse: no host"
                    : "the settings file beside the program is missing or unreadable: no host");
    model_.setProblem(std::string(missingSettingsText));
    return;
  }
  model_.setSite(config->domain.value_or(noDomainSite));

  auto host = parts_.makeHost(model_.code(), *config, *password);
  if (!host) {
    model_.setProblem(std::string(missingSettingsText));
    return;
  }

  std::weak_ptr<SupportApp> weak = weak_from_this();
  Executor* main = parts_.main;
  host->setOnStatus([weak, main](HostState status) {
    main->post([weak, status] {
      if (auto self = weak.lock()) self->statusChanged(status);
    });
  });
  host->setOnTempPasswordChanged([weak, main] {
    main->post([weak] {
      if (auto self = weak.lock()) self->refreshPassword();
    });
  });
  host->setOnConsent([weak, main](std::function<void(bool)> reply) {
    main->post([weak, reply = std::move(reply)]() mutable {
      if (auto self = weak.lock()) self->consentRequested(std::move(reply));
    });
  });
  host_ = std::move(host);

  refreshPassword();
  timer_ = main->every(tickInterval, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
  tick();
}

SupportActions SupportApp::makeActions() {
  std::weak_ptr<SupportApp> weak = weak_from_this();
  auto with = [weak](auto body) {
    return [weak, body](auto&&... args) {
      if (auto self = weak.lock()) body(*self, std::forward<decltype(args)>(args)...);
    };
  };
  SupportActions actions;
  actions.allowScreen = with([](SupportApp& app) { app.allowScreen(); });
  actions.allowAccessibility = with([](SupportApp& app) {
    app.parts_.platform->requestAccessibility();
    app.open("Privacy_Accessibility");
  });
  actions.reopen = with([](SupportApp& app) { app.reopen(); });
  actions.newPassword = with([](SupportApp& app) {
    if (app.host_) app.host_->refreshTempPassword();
  });
  actions.answer = with([](SupportApp& app, bool allow) { app.answer(allow); });
  actions.stop = with([](SupportApp& app) {
    if (app.host_) app.host_->disconnectViewer();
  });
  // Holds only the platform, not the application.
  actions.copy = [platform = parts_.platform](const std::string& text) { platform->copyToClipboard(text); };
  actions.diagnostics = with([](SupportApp& app) { app.copyDiagnostics(); });
  return actions;
}

void SupportApp::tick() {
  auto& platform = *parts_.platform;
  bool screen = platform.screenCaptureAllowed();
  bool trusted = platform.accessibilityTrusted();
  if (model_.screenAllowed() != screen) model_.setScreenAllowed(screen);
  if (model_.accessibilityAllowed() != trusted) model_.setAccessibilityAllowed(trusted);
  if (!screen) {
    std::string hint = platform.screenCaptureHint();
    if (model_.screenHint() != hint) model_.setScreenHint(std::move(hint));
  }

  if (host_ && !model_.connected()) refreshPassword();
  if (host_ && model_.connected()) {
    model_.setFrames(host_->captureFrames());
  } else if (model_.frames() != 0) {
    model_.setFrames(0);
  }

  if (!screen) {
    model_.setNeedsReopen(false);
    return;
  }
  model_.setNeedsReopen(!screenAtLaunch_);
  if (!trusted || model_.needsReopen() || started_ || !host_) return;
  started_ = true;
  host_->start();
  platform.holdSystemAwake();
}

void SupportApp::allowScreen() {
  bool granted = parts_.platform->requestScreenCapture();
  parts_.platform->queryShareableContent();
  if (granted) return;
  std::weak_ptr<SupportApp> weak = weak_from_this();
  parts_.main->postAfter(paneDelay, [weak] {
    if (auto self = weak.lock()) self->open("Privacy_ScreenCapture");
  });
}

void SupportApp::noteTray() {
  bool tray = parts_.indicator && parts_.indicator->trayAvailable();
  if (model_.hasTray() != tray) model_.setHasTray(tray);
}

void SupportApp::open(const std::string& anchor) { parts_.platform->openPrivacySettings(anchor); }

void SupportApp::refreshPassword() {
  if (!host_) return;
  TempPassword current = host_->tempPassword();
  if (model_.password() != current.value) {
    storeQueue().post([store = parts_.store, value = current.value] { (void)store->write(value, "password"); });
  }
  model_.setPassword(current.value);

  std::optional<std::string> problem;
  if (current.lockedUntil) {
    double remaining = *current.lockedUntil - Date::now(*parts_.clock);
    if (remaining > 0) {
      auto minutes = static_cast<int64_t>(std::floor(remaining / 60.0)) + 1;
      problem = "Too many wrong passwords. Locked for " + std::to_string(minutes) +
                " more minutes, or press New password.";
    }
  }
  if (model_.passwordProblem() != problem) model_.setPasswordProblem(std::move(problem));
}

}  // namespace tessaly::support

namespace tessaly::support {

void SupportApp::copyDiagnostics() {
  auto& platform = parts_.platform;
  DiagnosticsReport::Facts facts{parts_.os,
                                 parts_.model,
                                 DiagnosticsReport::buildArchitecture(),
                                 platform->screenCaptureAllowed(),
                                 screenAtLaunch_,
                                 platform->accessibilityTrusted(),
                                 started_,
                                 model_.connected()};
  std::string head = DiagnosticsReport::head(facts, parts_.displays.get(), host_.get());
  if (!host_) {
    platform->copyToClipboard(head);
    return;
  }
  Executor* main = parts_.main;
  host_->sendProgress([main, platform, head](int64_t frames, std::optional<PeerStats::VideoSendStats> stats) {
    std::string report = head + DiagnosticsReport::tail(frames, stats);
    main->post([platform, report] { platform->copyToClipboard(report); });
  });
}

}  // namespace tessaly::support
