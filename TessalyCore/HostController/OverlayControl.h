#pragma once
// What the host puts over the computer's own displays for a viewer: the
// black screen (a signed-in viewer who is not a guest covers the displays
// and takes the local input; the capture leaves the covers out) and the
// whiteboard (the viewer's fading strokes over the display it is shown).
//
// "blackscreen" is answered with {on, error}: on without input trust, or
// when the local input cannot be taken, {on false, "needs-accessibility"}
// and nothing is shown. The end chord at the computer ends it and tells the
// viewer {on false}. The end of the session ends both without a message.
//
// Threads: main queue; the exclusions are handed to the capturers under
// their own locks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Features/BlackScreen.h"
#include "TessalyCore/Features/WhiteboardOverlay.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class HostController;
struct SessionHooks;

class OverlayControl : public std::enable_shared_from_this<OverlayControl> {
 public:
  static constexpr double holdSeconds = 6.0;
  static constexpr double fadeSeconds = 2.0;
  // The capture leaves new covers out this long after they went up.
  static constexpr Duration exclusionDelay = std::chrono::milliseconds(200);
  static constexpr const char* needsAccessibility = "needs-accessibility";

  static std::shared_ptr<OverlayControl> make(std::weak_ptr<HostController> host);
  explicit OverlayControl(std::weak_ptr<HostController> host) : host_(std::move(host)) {}

  // Fills the drawStroke, drawUndo, drawClear, stopWhiteboard,
  // setBlackScreen and endBlackScreen slots.
  void install(SessionHooks& hooks);

  void setBlackScreen(bool on, const std::string& scope);
  // Turns the black screen off and clears the exclusions; nothing when off.
  void endBlackScreen();

  // Both built on first use.
  BlackScreen& blackScreen();
  WhiteboardOverlay& whiteboard();

 private:
  // Hands `ids` to both capturers and applies them after `delay`.
  void exclude(std::vector<uint32_t> ids, Duration delay);
  void answer(bool on, std::optional<std::string> error = std::nullopt);

  std::weak_ptr<HostController> host_;
  std::shared_ptr<BlackScreen> blackScreen_;
  std::shared_ptr<WhiteboardOverlay> whiteboard_;
};

}  // namespace tessaly
