#pragma once
// The support application's platform on a Linux X11 desktop. Screen capture
// is allowed when the session is no Wayland session and the X display opens
// and lists its monitors (ScreenSession); input control when the X server
// offers XTest. X11 has no permission prompts and no
// privacy settings, so a request only looks again.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TessalySupportApp/ScreenSession.h"
#include "TessalySupportApp/SupportPlatform.h"

namespace tessaly {
class DisplayServer;
class Executor;
}  // namespace tessaly

namespace tessaly::support {

class LinuxSupportPlatform final : public SupportPlatform {
 public:
  struct Parts {
    std::shared_ptr<DisplayServer> displays;
    Executor* background = nullptr;            // the blocking queue
    std::function<bool()> inputTrusted;        // e.g. the input injector's trust check
    std::function<void()> requestInputTrust;
    std::function<void(bool)> systemAwake;     // keep the machine from idle sleep
    std::function<void(bool)> displayAwake;    // keep the display on
    std::string settingsPath;                  // "support-config.json", see settingsPath()
    std::vector<std::string> arguments;        // this process's argv, for a relaunch
    // Reads an environment variable (null: unset); none: the process's own.
    std::function<const char*(const char*)> environment;
  };

  explicit LinuxSupportPlatform(Parts parts) : parts_(std::move(parts)) {}

  bool screenCaptureAllowed() override;
  std::string screenCaptureHint() override;
  bool accessibilityTrusted() override;
  bool requestScreenCapture() override;
  void requestAccessibility() override;
  void queryShareableContent() override;
  void openPrivacySettings(const std::string& anchor) override;
  std::optional<std::string> readSettings() override;
  void copyToClipboard(const std::string& text) override;
  void holdSystemAwake() override;
  void holdDisplayAwake(bool on) override;
  void relaunch() override;
  void terminate() override;

  // The folder of the running program.
  static std::string programFolder();
  // The settings file of a program in `folder`: "support-config.json"
  // beside it (the build tree), else in the installed data folder
  // (share/tessaly-support beside the program's bin); the first that
  // exists, and the one beside it when neither does.
  static std::string settingsPath(const std::string& folder);
  // Starts `/proc/self/exe` with `arguments` and the whole environment in a
  // session of its own, so it outlives this process. True when it started.
  static bool startAgain(const std::vector<std::string>& arguments);

 private:
  ScreenSession::Kind session();

  Parts parts_;
};

}  // namespace tessaly::support
