#pragma once
// Fakes of what the support application drives: the host, the desktop, the
// window and the tray, each recording what it was asked.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport/FakeKeychain.h"
#include "TessalyCore/Signal/FirebaseConfig.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TessalySupportApp/InstanceGuard.h"
#include "TessalySupportApp/StatusIndicator.h"
#include "TessalySupportApp/SupportApp.h"
#include "TessalySupportApp/SupportPlatform.h"
#include "TessalySupportApp/SupportWindow.h"

namespace tessaly::support::test {

class FakeSupportHost final : public SupportHost {
 public:
  explicit FakeSupportHost(TempPassword password) : password(std::move(password)) {}

  void setOnStatus(std::function<void(HostState)> handler) override { onStatus = std::move(handler); }
  void setOnTempPasswordChanged(std::function<void()> handler) override { onPasswordChanged = std::move(handler); }
  void setOnConsent(std::function<void(std::function<void(bool)>)> handler) override { onConsent = std::move(handler); }

  void start() override { ++starts; }
  void shutdownSupport(std::function<void()> done) override { shutdowns.push_back(std::move(done)); }
  void refreshTempPassword() override { ++refreshes; }
  void disconnectViewer() override { ++disconnects; }
  TempPassword tempPassword() const override { return password; }
  int64_t captureFrames() const override { return frames; }
  std::optional<std::string> captureError() const override { return error; }
  std::string captureDetail() const override { return detail; }
  int64_t watcherCount() const override { return watchers; }
  void sendProgress(std::function<void(int64_t, std::optional<PeerStats::VideoSendStats>)> done) override {
    progress.push_back(std::move(done));
  }

  std::function<void(HostState)> onStatus;
  std::function<void()> onPasswordChanged;
  std::function<void(std::function<void(bool)>)> onConsent;
  TempPassword password;
  int starts = 0, refreshes = 0, disconnects = 0;
  int64_t frames = 0, watchers = 0;
  std::optional<std::string> error;
  std::string detail = "stream; callbacks: 0; last frame status: none";
  std::vector<std::function<void()>> shutdowns;
  std::vector<std::function<void(int64_t, std::optional<PeerStats::VideoSendStats>)>> progress;
};

class FakeSupportPlatform final : public SupportPlatform {
 public:
  bool screenCaptureAllowed() override { return screen; }
  std::string screenCaptureHint() override { return screen ? "" : hint; }
  bool accessibilityTrusted() override { return trusted; }
  bool requestScreenCapture() override {
    ++screenRequests;
    return screen;
  }
  void requestAccessibility() override { ++trustRequests; }
  void queryShareableContent() override { ++contentQueries; }
  void openPrivacySettings(const std::string& anchor) override { opened.push_back(anchor); }
  std::optional<std::string> readSettings() override { return settings; }
  void copyToClipboard(const std::string& text) override { clipboard.push_back(text); }
  void holdSystemAwake() override { ++systemAwake; }
  void holdDisplayAwake(bool on) override { displayAwake = on; }
  void relaunch() override {
    ++relaunches;
    if (onRelaunch) onRelaunch();
  }
  void terminate() override { ++terminations; }

  bool screen = true, trusted = true;
  std::string hint = "Sign in to a session this helper can show.";
  std::optional<std::string> settings;
  int screenRequests = 0, trustRequests = 0, contentQueries = 0, systemAwake = 0, relaunches = 0, terminations = 0;
  bool displayAwake = false;
  std::vector<std::string> opened, clipboard;
  std::function<void()> onRelaunch;
};

class FakeSupportWindow final : public SupportWindow {
 public:
  void present() override {
    ++presented;
    visible = true;
    minimized = false;
  }
  void hide() override { visible = false; }
  void minimize() override { minimized = true; }
  bool isVisible() const override { return visible; }
  bool isMinimized() const override { return minimized; }
  void beep() override { ++beeps; }

  bool visible = false, minimized = false;
  int presented = 0, beeps = 0;
};

class FakeIndicator final : public StatusIndicator {
 public:
  void showItem(Commands given) override {
    if (item) return;
    item = true;
    ++itemsMade;
    commands = std::move(given);
  }
  void removeItem() override { item = false; }
  bool hasItem() const override { return item; }
  void setBadge(bool on) override { badge = on; }
  bool trayAvailable() const override { return tray; }

  bool item = false, badge = false, tray = true;
  int itemsMade = 0;
  Commands commands;
};

// The one-copy rule as a test decides it: the claim waits until answer().
class FakeInstanceGuard final : public InstanceGuard {
 public:
  void claim(std::function<void(Claim)> given, std::function<void()> showWindow) override {
    ++claims;
    done = std::move(given);
    show = std::move(showWindow);
  }
  void leaving() override { events.push_back("leaving"); }
  void release() override { events.push_back("release"); }
  void answer(Claim claim) { done(claim); }

  int claims = 0;
  std::function<void(Claim)> done;
  std::function<void()> show;
  std::vector<std::string> events;
};

// Settings that parse: the local test database.
inline std::string validSettings(bool withDomain = true) {
  std::string domain = withDomain ? R"(, "domain": "help.example.org")" : "";
  return R"({"apiKey": "test-key", "databaseURL": "http://127.0.0.1:9/", "projectId": "demo")" + domain + "}";
}

// One application over fakes, in virtual time.
struct SupportRig {
  VirtualDispatcher dispatcher;
  std::shared_ptr<tessaly::test::FakeKeychain> keychain = std::make_shared<tessaly::test::FakeKeychain>();
  std::shared_ptr<FakeSupportPlatform> platform = std::make_shared<FakeSupportPlatform>();
  std::shared_ptr<FakeSupportWindow> window = std::make_shared<FakeSupportWindow>();
  std::shared_ptr<FakeIndicator> indicator = std::make_shared<FakeIndicator>();
  std::shared_ptr<DisplayServer> displays;
  std::shared_ptr<PanelDesktop> panelDesktop;  // none: no session panel
  std::shared_ptr<FakeSupportHost> host;
  std::shared_ptr<FakeInstanceGuard> instance;  // none: no one-copy rule
  std::shared_ptr<Keychain> store;              // what the store asks; none: the keychain
  std::vector<std::string> hostPasswords;  // what each made host was given
  std::shared_ptr<SupportApp> app;

  SupportRig() { platform->settings = validSettings(); }

  std::shared_ptr<SupportApp> make() {
    SupportApp::Parts parts;
    parts.main = &dispatcher.main();
    parts.clock = &dispatcher.wallClock();
    parts.platform = platform;
    parts.store = std::make_shared<SupportStore>(store ? store : keychain);
    parts.storeQueue = dispatcher.makeSerial("tessaly.store");
    parts.instance = instance;
    parts.window = window;
    parts.indicator = indicator;
    parts.displays = displays;
    parts.panelDesktop = panelDesktop;
    parts.os = "Debian GNU/Linux 12 (bookworm)";
    parts.model = "Test Machine";
    parts.makeHost = [this](const std::string&, const FirebaseConfig&, const std::string& password) {
      hostPasswords.push_back(password);
      auto normalized = TempPassword::normalize(password);
      host = std::make_shared<FakeSupportHost>(
          TempPassword(normalized.value_or(password), Date::now(dispatcher.wallClock()), true));
      return host;
    };
    app = SupportApp::make(std::move(parts));
    return app;
  }

  std::shared_ptr<SupportApp> launch() {
    make()->launch();
    dispatcher.runUntilIdle();
    return app;
  }

  std::optional<std::string> item(const std::string& account) const {
    return SupportStore(keychain).read(account);
  }
  void putItem(const std::string& account, const std::string& value) const {
    SupportStore(keychain).write(value, account);
  }
};

}  // namespace tessaly::support::test
