#pragma once
// The all-screens picture: one child capturer per active screen, the latest
// picture of each composed about thirty times a second into one picture laid
// out by ScreenLayout, on a black canvas. Only the first child (the main
// display) captures system sound.
//
// Threads: the owning capturer drives the compositor from its control queue
// (start(), stop(), apply()), and the children run on that same queue.
// Children deliver on their own queues; composition and its timer run on
// "tessaly.composite". The frame handler runs there, the audio handler on
// the first child's audio queue, the stop handler on the thread a child
// reports its stop on.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TessalyCore/Capture/CapturePlatform.h"
#include "TessalyCore/Capture/CaptureSettings.h"
#include "TessalyCore/Capture/PixelBufferPool.h"
#include "TessalyCore/Capture/ScreenLayout.h"
#include "TessalyCore/Platform/CaptureError.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/Support/PixelBuffer.h"

namespace tessaly {

class ScreenCapturer;

class ScreenCompositor : public std::enable_shared_from_this<ScreenCompositor> {
 public:
  using FrameHandler = std::function<void(const PixelBufferRef&, int64_t)>;
  using AudioHandler = std::function<void(const std::vector<uint8_t>&)>;
  using StopHandler = std::function<void(const std::optional<std::string>&)>;

  // What the compositor hands on, each on the thread named above.
  struct Handlers {
    FrameHandler frames;   // each composed picture
    AudioHandler audio;    // the first child's sound
    StopHandler stopped;   // a child's capture stopped by itself while running
  };

  static constexpr Duration tick = std::chrono::milliseconds(33);
  static constexpr Duration leeway = std::chrono::milliseconds(2);

  // Create with std::make_shared; the timer holds the compositor weakly.
  ScreenCompositor(Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> platform, std::shared_ptr<Executor> control,
                   Handlers handlers);
  ~ScreenCompositor();

  // Starts one child per active screen (main display first, then by ID),
  // each with `settings`, and the timer. Fails with displayNotFound with
  // fewer than two screens, when no layout can be made or no buffer pool; a
  // child's failure is passed on after the children already started were
  // stopped.
  CaptureStatus start(const CaptureSettings& settings);
  // Stops the timer and every child; no picture and no stop report goes out
  // once it returns.
  void stop();
  // Hands `settings` to every child, one after the other (see
  // ScreenCapturer::applyNow).
  void apply(const CaptureSettings& settings, bool refreshFilter);

  // The running children, in composition order (on the control queue).
  std::vector<std::shared_ptr<ScreenCapturer>> children() const;
  std::optional<ScreenLayout> layout() const;

 private:
  struct Child {
    uint32_t id = 0;
    std::shared_ptr<ScreenCapturer> capturer;
  };
  void compose();

  Dispatcher& dispatcher_;
  std::shared_ptr<CapturePlatform> platform_;
  std::shared_ptr<Executor> control_;
  const Handlers handlers_;
  std::shared_ptr<Executor> queue_;

  // Touched only on the control queue.
  std::vector<Child> children_;
  TaskHandle timer_;

  // Guards the latest pictures, the screens changed since the last
  // composition, and the layout and pool of
  // the current start, so that a composition never reads them while a stop
  // and a new start replace them.
  mutable std::mutex lock_;
  std::map<uint32_t, PixelBufferRef> latest_;
  std::set<uint32_t> changed_;
  std::optional<ScreenLayout> layout_;
  std::shared_ptr<PixelBufferPool> pool_;
  uint64_t generation_ = 0;

  // Held for one whole composition; stop() takes it to wait out one under way.
  std::mutex composeLock_;
  // Under composeLock_: the last composed picture and the start it belongs
  // to; the next composition copies it and redraws only the changed tiles.
  PixelBufferRef composed_;
  uint64_t composedGeneration_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace tessaly
