#pragma once
// The all-screens picture: one child capturer per active screen, the latest
// picture of each composed about thirty times a second into one picture laid
// out by ScreenLayout, on a black canvas. Only the first child (the main
// display) captures system sound.
//
// Threads: start() and stop() block and are called by the owning capturer
// one after the other. Children deliver on their own queues; composition and
// its timer run on "tessaly.composite". The frame handler runs there, the
// audio handler on the first child's audio queue, onStopped on the thread a
// child reports its stop on; a handler must not call start() or stop().

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Capture/CaptureError.h"
#include "TessalyCore/Capture/CapturePlatform.h"
#include "TessalyCore/Capture/PixelBufferPool.h"
#include "TessalyCore/Capture/ScreenLayout.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/Support/PixelBuffer.h"

namespace tessaly {

class ScreenCapturer;

class ScreenCompositor : public std::enable_shared_from_this<ScreenCompositor> {
 public:
  using FrameHandler = std::function<void(const PixelBufferRef&, int64_t)>;
  using AudioHandler = std::function<void(const std::vector<uint8_t>&)>;
  using StopHandler = std::function<void(const std::optional<std::string>&)>;

  static constexpr Duration tick = std::chrono::milliseconds(33);
  static constexpr Duration leeway = std::chrono::milliseconds(2);

  // Create with std::make_shared; the timer holds the compositor weakly.
  ScreenCompositor(Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> platform = CapturePlatform::shared());
  ~ScreenCompositor();

  // Set by the owner before start().
  void setFrameHandler(FrameHandler handler);
  void setAudioHandler(AudioHandler handler);
  void setOnStopped(StopHandler handler);
  bool showsCursor() const;
  void setShowsCursor(bool shows);
  bool hidesWallpaper() const;
  void setHidesWallpaper(bool hides);
  std::vector<uint32_t> excludedWindowIDs() const;
  // Also writes the list into every current child at once (it does not
  // refresh their filters; the owner does).
  void setExcludedWindowIDs(std::vector<uint32_t> ids);

  // Starts one child per active screen (main display first, then by ID) and
  // the timer. Fails with displayNotFound with fewer than two screens, when
  // no layout can be made or no buffer pool; a child's failure is passed on
  // after the children already started were stopped.
  CaptureStatus start();
  // Stops the timer and every child; no picture and no stop report goes out
  // once it returns.
  void stop();

  // The running children, in composition order.
  std::vector<std::shared_ptr<ScreenCapturer>> children() const;
  std::optional<ScreenLayout> layout() const;

  // One entry per active display with its global bounds (points), in the
  // system's order; empty when there is none.
  static std::vector<ScreenBounds> activeScreens();

 private:
  struct Child {
    uint32_t id = 0;
    std::shared_ptr<ScreenCapturer> capturer;
  };
  void compose();

  Dispatcher& dispatcher_;
  std::shared_ptr<CapturePlatform> platform_;
  std::shared_ptr<Executor> queue_;

  mutable std::mutex settingsLock_;  // handlers and the three settings
  FrameHandler frameHandler_;
  AudioHandler audioHandler_;
  StopHandler onStopped_;
  bool showsCursor_ = true;
  bool hidesWallpaper_ = false;
  std::vector<uint32_t> excludedWindowIDs_;

  mutable std::mutex childrenLock_;
  std::vector<Child> children_;
  TaskHandle timer_;

  // Guards the latest pictures, the change flag, and the layout and pool of
  // the current start, so that a composition never reads them while a stop
  // and a new start replace them.
  mutable std::mutex lock_;
  std::map<uint32_t, PixelBufferRef> latest_;
  bool changed_ = false;
  std::optional<ScreenLayout> layout_;
  std::shared_ptr<PixelBufferPool> pool_;
  uint64_t generation_ = 0;

  // Held for one whole composition; stop() takes it to wait out one under way.
  std::mutex composeLock_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tessaly
