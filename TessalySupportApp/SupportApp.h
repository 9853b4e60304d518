#pragma once
// The support application's spine. At launch it reads the two permissions,
// loads or makes the support code and the temporary password, shows the
// window, reads the settings and builds the one host; a one-second tick then
// keeps the permission flags current and starts the host once, the first
// time both permissions allow it. It turns the host's status into the
// window, the tray item and the badge, hands consent requests to the window,
// and shuts the host down cleanly before the process ends. Everything runs
// on the main queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/Support/Executor.h"
#include "TessalySupportApp/InstanceGuard.h"
#include "TessalySupportApp/SupportHost.h"
#include "TessalySupportApp/SupportModel.h"
#include "TessalySupportApp/SupportStore.h"

namespace tessaly {
struct FirebaseConfig;
class WallClock;
class DisplayServer;
class PanelDesktop;
class SessionPanel;
}  // namespace tessaly

namespace tessaly::support {

class SupportPlatform;
class SupportWindow;
class StatusIndicator;

class SupportApp : public std::enable_shared_from_this<SupportApp> {
 public:
  // Builds the host for a support code, the parsed settings and the password
  // read at launch (a fixed temporary password when it is one).
  using HostFactory = std::function<std::shared_ptr<SupportHost>(
      const std::string& code, const FirebaseConfig& config, const std::string& password)>;

  struct Parts {
    Executor* main = nullptr;
    WallClock* clock = nullptr;
    std::shared_ptr<SupportPlatform> platform;
    std::shared_ptr<SupportStore> store;
    std::shared_ptr<SupportWindow> window;
    std::shared_ptr<StatusIndicator> indicator;
    std::shared_ptr<DisplayServer> displays;  // for the diagnostics report
    // Where the floating session panel shows while a viewer is in control;
    // none: no panel.
    std::shared_ptr<PanelDesktop> panelDesktop;
    HostFactory makeHost;
    // The one-copy rule; none: no check.
    std::shared_ptr<InstanceGuard> instance;
    // Where the secret store is asked: its calls may block, on a prompt for
    // as long as the person leaves it open. None: the main queue.
    std::shared_ptr<Executor> storeQueue;
    std::string os;     // for the diagnostics report
    std::string model;  // for the diagnostics report
  };

  static constexpr const char* missingSettingsText =
      "This copy is missing its settings, so it cannot reach the sharing service. Download it again from the "
      "site.";
  static constexpr const char* alreadyRunningText =
      "Pellora Support is already running but does not answer. Quit it, then start this helper again.";
  static constexpr const char* unguardedText =
      "Pellora Support cannot make sure it runs only once for you: it found no private folder of yours for that. "
      "Sign out and back in, then start this helper again.";
  // Where the supporter goes when the settings name no site: the viewer
  // page whose address the run command prints.
  static constexpr const char* noDomainSite = "the viewer page";
  // How long a quit waits for the host to leave the sharing service.
  static constexpr auto shutdownFallback = std::chrono::seconds(4);

  static std::shared_ptr<SupportApp> make(Parts parts);

  SupportModel& model() { return model_; }
  // The window shows the model, so it is made after the application; set it before launch().
  void setWindow(std::shared_ptr<SupportWindow> window) { parts_.window = std::move(window); }
  const std::shared_ptr<SupportHost>& host() const { return host_; }
  bool started() const { return started_; }
  // Made at the first status change when there is a panel desktop.
  const std::shared_ptr<SessionPanel>& sessionPanel() const { return sessionPanel_; }

  // ---- start-up ----
  // Claims the one-copy rule first: a second copy hands over to the running
  // one and ends before anything else happens.
  void launch();
  void tick();
  void allowScreen();
  void open(const std::string& anchor);
  void refreshPassword();

  // ---- status and consent ----
  void statusChanged(const HostState& status);
  // The host asks the person at the computer to allow a viewer.
  void consentRequested(std::function<void(bool)> reply);
  void answer(bool allow);
  void showWindow();
  void stopSession();
  void quitNow();

  // ---- quitting ----
  void quitCleanly();
  // The desktop or a signal asks the program to end: it ends at once when
  // no started host must leave the sharing service first, else once the
  // host has left or the fallback passed. The process ends once, whatever
  // asks how often.
  void requestTermination();
  // Closing the window: false (and the window hides) while a viewer is connected.
  bool windowShouldClose();
  bool shouldTerminateAfterLastWindowClosed() const { return !model_.connected(); }
  // The user activated the running program again.
  void handleReopen();
  void reopen();

  // ---- diagnostics ----
  void copyDiagnostics();

 private:
  explicit SupportApp(Parts parts);
  // What the secret store gave at launch.
  struct Stored {
    std::string code;
    std::string password;
    bool kept = true;  // both are there for the next start
  };
  void claimed(InstanceGuard::Claim claim);
  // The launch once this is the one running copy: the window first, then
  // the store on its queue, then the rest in continueLaunch().
  void launchAlone();
  static Stored loadStored(const SupportStore& store);
  void continueLaunch(const Stored& stored);
  Executor& storeQueue() { return parts_.storeQueue ? *parts_.storeQueue : *parts_.main; }
  SupportActions makeActions();
  // Runs `action` once, at the first of the host's shutdown completion and
  // the fallback.
  void shutDownHostThen(std::function<void()> action);
  void terminateOnce();
  void updatePanel(bool active);
  // Puts whether the desktop has a tray into the model, when it changed.
  void noteTray();

  Parts parts_;
  SupportModel model_;
  std::shared_ptr<SupportHost> host_;
  std::shared_ptr<SessionPanel> sessionPanel_;
  bool started_ = false;
  bool screenAtLaunch_ = false;
  bool shutDown_ = false;
  bool quitting_ = false;
  bool terminated_ = false;
  TaskHandle timer_;
  std::function<void(bool)> pendingAnswer_;
};

}  // namespace tessaly::support
