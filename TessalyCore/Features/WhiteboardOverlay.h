#pragma once
// The whiteboard of one host: the viewer's strokes over the display it is
// shown, fading out after their hold, drawn through the StrokeOverlay seam.
// Nothing drawn: no overlay, no timer. The fade timer runs 30 times a
// second while some stroke can still fade. Times are the main queue's
// clock.
//
// Threads: main queue.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Features/StrokeStore.h"
#include "TessalyCore/Platform/StrokeOverlay.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class WhiteboardOverlay : public std::enable_shared_from_this<WhiteboardOverlay> {
 public:
  static constexpr Duration tickInterval = std::chrono::nanoseconds(1'000'000'000 / 30);

  // `overlay` may be null: strokes are kept and fade, but nothing is shown.
  static std::shared_ptr<WhiteboardOverlay> make(Executor& main, std::shared_ptr<StrokeOverlay> overlay,
                                                 StrokeStore store);
  WhiteboardOverlay(Executor& main, std::shared_ptr<StrokeOverlay> overlay, StrokeStore store);
  ~WhiteboardOverlay();
  WhiteboardOverlay(const WhiteboardOverlay&) = delete;
  WhiteboardOverlay& operator=(const WhiteboardOverlay&) = delete;

  // Adds points now and shows them on `display`; a refused message changes
  // nothing.
  void add(int64_t id, const std::vector<double>& flat, const std::string& color, double width, bool keep,
           std::optional<double> hold, uint32_t display);
  // Redraws with the current opacities, or hides everything when no stroke
  // is left.
  void refresh();
  // Removes every stroke, hides the overlay, stops the timer.
  void stop();

  StrokeStore& store() { return store_; }
  const std::optional<uint32_t>& windowDisplay() const { return windowDisplay_; }
  bool timerRunning() const { return timer_.isValid(); }

 private:
  double now() const;
  void tick();
  void stopTimer();

  Executor& main_;
  std::shared_ptr<StrokeOverlay> overlay_;
  StrokeStore store_;
  std::optional<uint32_t> windowDisplay_;
  TaskHandle timer_;
};

}  // namespace tessaly
