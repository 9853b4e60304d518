#pragma once
// Watches the pointer on the main queue: its position 30 times a second and
// its shape every third poll, reporting each change once.
// Every member is used on the main queue only.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "TessalyCore/Capture/PointerShape.h"
#include "TessalyCore/Platform/PointerSource.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class PointerTracker {
 public:
  PointerTracker(Executor& main, std::shared_ptr<PointerSource> source);
  ~PointerTracker();

  std::function<void(const PointerShape&)> onShape;
  std::function<void(Point)> onMove;

  // Starts polling (and polls once at once); does nothing while running.
  void start();
  // Stops polling; the last shape and position are kept.
  void stop();
  // Forgets the last shape and position so both are reported again.
  void reset();
  // Forgets the last position only, so the next poll reports it again.
  void forgetLocation() { location_.reset(); }

  const std::optional<PointerShape>& shape() const { return shape_; }
  const std::optional<Point>& location() const { return location_; }
  bool running() const { return timer_.isValid(); }

 private:
  void poll();
  void lookAtShape();

  Executor& main_;
  std::shared_ptr<PointerSource> source_;
  std::optional<PointerShape> shape_;
  std::optional<Point> location_;
  TaskHandle timer_;
  long tick_ = 0;
  std::optional<std::vector<uint8_t>> lastPixels_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessaly
