#pragma once
// The whiteboard's overlay on an X display: an override-redirect window over
// one RandR monitor that takes no input (an empty input shape, so clicks
// reach the windows below) and is raised when shown (the black screen's
// covers raise themselves above it). The strokes are drawn with cairo; the
// window's bounding shape is the strokes' pixels, so it needs no
// compositing manager, and a fading stroke thins out by ordered dithering
// of its pixels instead of turning translucent.
//
// Threads: show() and hide() return at once; the window lives on the
// overlay's own X connection and thread, which draws the latest picture
// asked for.

#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/Platform/StrokeOverlay.h"

namespace tessaly {

class StrokeOverlayX11 final : public StrokeOverlay {
 public:
  // Null when the display (none: $DISPLAY) cannot be opened or has no
  // SHAPE extension.
  static std::shared_ptr<StrokeOverlayX11> open(const std::optional<std::string>& display = std::nullopt);
  ~StrokeOverlayX11() override;

  void show(uint32_t display, std::vector<OverlayStroke> strokes) override;
  void hide() override;

  // The overlay window while shown (0: none), for tests; waits for the
  // drawing asked for so far.
  unsigned long window();

 private:
  struct Impl;
  explicit StrokeOverlayX11(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly
