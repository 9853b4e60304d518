#pragma once
// What the support application asks of the desktop it runs on: the two
// permissions, the settings file beside the program, the clipboard, power
// and the process. One Linux implementation; tests use a fake.

#include <optional>
#include <string>

namespace tessaly::support {

class SupportPlatform {
 public:
  virtual ~SupportPlatform() = default;

  // Whether the screen can be captured now (no prompt).
  virtual bool screenCaptureAllowed() = 0;
  // What would let this helper capture the screen, in words for the person
  // at the computer; read while screenCaptureAllowed() is false.
  virtual std::string screenCaptureHint() = 0;
  // Whether injected input is allowed now (no prompt).
  virtual bool accessibilityTrusted() = 0;
  // Asks for screen capture where the desktop can prompt; the answer.
  virtual bool requestScreenCapture() = 0;
  // Asks for input injection where the desktop can prompt; the answer is not used.
  virtual void requestAccessibility() = 0;
  // Lists what could be captured once, in the background, so the desktop
  // knows this program asks for the screen. Touches no shared state.
  virtual void queryShareableContent() = 0;
  // Opens the desktop's privacy settings at `anchor`, where there are any.
  virtual void openPrivacySettings(const std::string& anchor) = 0;

  // The bytes of the settings file "support-config.json" that ships beside
  // the program; none when it is missing or unreadable.
  virtual std::optional<std::string> readSettings() = 0;

  // Clears the clipboard, then puts `text` on it as plain text.
  virtual void copyToClipboard(const std::string& text) = 0;

  // Keeps the machine from idle sleep from now on.
  virtual void holdSystemAwake() = 0;
  // Keeps the display on while `on`.
  virtual void holdDisplayAwake(bool on) = 0;

  // Starts this program again as a new process with the same arguments and
  // environment; `done` runs on the main queue whatever the outcome.
  virtual void relaunch() = 0;
  // Ends the event loop and the process. Called at most once.
  virtual void terminate() = 0;
};

}  // namespace tessaly::support
