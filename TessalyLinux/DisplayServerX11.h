#pragma once
// The display server seam over X11: the displays are the RandR 1.5 monitors
// of the X screen (the primary one is the main display, the first one when
// none is primary); points and pixels are the same. The content's windows
// are the root's children (top-level windows), without owners or layers.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TessalyCore/Platform/DisplayServer.h"

namespace tessaly {

namespace x11 {
class Connection;
struct Monitor;
}  // namespace x11

class DisplayServerX11 final : public DisplayServer {
 public:
  // `displayName`: nothing means $DISPLAY.
  explicit DisplayServerX11(std::optional<std::string> displayName);
  ~DisplayServerX11() override;

  bool screenCaptureAllowed() override;
  CaptureResult<ShareableContent> shareableContent() override;
  std::vector<ScreenName> screenNames() override;
  uint32_t mainDisplayID() override;
  std::vector<ScreenBounds> activeDisplays() override;
  std::optional<DisplayMode> displayMode(uint32_t displayID) override;
  Rect displayBounds(uint32_t displayID) override;
  int32_t desktopIconWindowLevel() override { return 0; }

 private:
  // The monitors, or nothing when the server cannot be reached (`error` says why).
  std::optional<std::vector<x11::Monitor>> monitors(std::string* error = nullptr);

  const std::optional<std::string> displayName_;
  std::mutex lock_;  // guards the connection
  std::unique_ptr<x11::Connection> connection_;
};

}  // namespace tessaly
