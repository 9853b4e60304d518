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
// Given at construction: the main queue, the covers (null: the black screen
// never starts), the whiteboard's overlay (null: strokes are kept but never
// shown), the question whether input may be injected (none: never), the
// capturers that leave the covers out, and its road.
//
// Threads: main queue; the exclusions are handed to the capturers under
// their own locks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Features/BlackScreen.h"
#include "TessalyCore/Features/WhiteboardOverlay.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class ExtraScreens;
class ScreenCapturer;
class ScreenCover;
class StrokeOverlay;
class ViewerSession;

class OverlayControl : public std::enable_shared_from_this<OverlayControl> {
 public:
  static constexpr double holdSeconds = 6.0;
  static constexpr double fadeSeconds = 2.0;
  // The capture leaves new covers out this long after they went up.
  static constexpr Duration exclusionDelay = std::chrono::milliseconds(200);
  static constexpr const char* needsAccessibility = "needs-accessibility";

  // What the overlays ask of the host (main queue).
  class Road {
   public:
    virtual ~Road() = default;
    // The primary viewer's current session.
    virtual ViewerSession& current() = 0;
    // The display shown to the primary viewer (0: all screens).
    virtual uint32_t shownDisplay() = 0;
  };

  struct Setup {
    std::shared_ptr<ScreenCover> screenCover;
    std::shared_ptr<StrokeOverlay> strokeOverlay;
    std::function<bool()> inputTrusted;
    std::shared_ptr<ScreenCapturer> capturer;
    std::shared_ptr<ExtraScreens> extraScreens;
  };

  static std::shared_ptr<OverlayControl> make(Executor& main, Setup setup, std::weak_ptr<Road> road);
  OverlayControl(Executor& main, Setup setup, std::weak_ptr<Road> road);

  void setBlackScreen(bool on, const std::string& scope);
  // Turns the black screen off and clears the exclusions; nothing when off.
  void endBlackScreen();

  // A stroke on the overlay of display `display` (never 0).
  void drawStroke(int64_t id, const std::vector<double>& flat, const std::string& color, double width, bool keep,
                  std::optional<double> hold, uint32_t display);
  // Removes the newest stroke, or every stroke, and refreshes the overlay.
  void drawUndo();
  void drawClear();
  // Takes the strokes away.
  void stopWhiteboard();

  // Both built on first use.
  BlackScreen& blackScreen();
  WhiteboardOverlay& whiteboard();

 private:
  // Hands `ids` to both capturers and applies them after `delay`.
  void exclude(std::vector<uint32_t> ids, Duration delay);
  void answer(bool on, std::optional<std::string> error = std::nullopt);

  Executor& main_;
  const Setup setup_;
  const std::weak_ptr<Road> road_;
  std::shared_ptr<BlackScreen> blackScreen_;
  std::shared_ptr<WhiteboardOverlay> whiteboard_;
};

}  // namespace tessaly
