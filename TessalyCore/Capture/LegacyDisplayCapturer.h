#pragma once
// Pictures of one display without the change-driven stream: on a timer it
// takes a still image of the display, scales it into a pooled buffer, draws
// the pointer into it and hands it on. The screen capturer runs one while
// its stream sends nothing.
//
// Threads: the screen capturer starts and stops it from its control queue;
// ticks run on the serial queue "tessaly.legacy-capture"; the pointer image
// is refreshed every 0.1 s on the main queue. start(), stop() and the ticks
// are serialised by one lock, so a tick never sees the display or cap change
// under it, and a stop made during or right after a start leaves nothing
// running. The frame handler runs on the capture queue inside a tick; it
// must not call start() or stop() from there.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "TessalyCore/Capture/CapturePlatform.h"
#include "TessalyCore/Capture/PixelBufferPool.h"
#include "TessalyCore/Platform/PointerSource.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/Support/PixelBuffer.h"

namespace tessaly {

class LegacyDisplayCapturer : public std::enable_shared_from_this<LegacyDisplayCapturer> {
 public:
  using FrameHandler = std::function<void(const PixelBufferRef&, int64_t)>;

  // Create with std::make_shared; the timers hold the capturer weakly.
  LegacyDisplayCapturer(Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> platform);
  ~LegacyDisplayCapturer();

  void setFrameHandler(FrameHandler handler);
  bool drawsCursor() const;
  void setDrawsCursor(bool draws);

  // Stops whatever runs, then captures the display at that rate (at least
  // one picture a second) with that cap of the long edge.
  void start(uint32_t displayID, int maxLongEdge, int framesPerSecond);
  // Stops both timers; the capturer can be started again.
  void stop();

  // The picture timer's period for a rate: 1000 / rate whole milliseconds,
  // one second for rates below 1, and never below 1 ms.
  static Duration interval(int framesPerSecond);

  bool isRunning() const;
  std::pair<int, int> poolSize() const;

 private:
  void tick(uint64_t generation);
  void makePool(int width, int height);
  void drawCursor(PixelBuffer& picture, int width, int height);
  void refreshCursor();

  std::shared_ptr<CapturePlatform> platform_;
  Executor& main_;
  std::shared_ptr<Executor> queue_;

  mutable std::recursive_mutex opLock_;  // start, stop and tick; guards the fields up to pool_
  uint64_t generation_ = 0;
  bool running_ = false;
  TaskHandle timer_;
  uint32_t displayID_ = 0;
  int maxLongEdge_ = 2560;
  std::shared_ptr<PixelBufferPool> pool_;
  std::pair<int, int> poolSize_{0, 0};

  // Touched only on the main queue.
  TaskHandle cursorTimer_;

  mutable std::mutex cursorLock_;  // guards the next two
  bool drawsCursor_ = true;
  std::shared_ptr<const CursorImage> cursorImage_;

  mutable std::mutex handlerLock_;
  FrameHandler frameHandler_;
};

}  // namespace tessaly
