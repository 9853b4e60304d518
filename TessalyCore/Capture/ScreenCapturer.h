#pragma once
// Capture of one display, or of all screens together, into pictures for the
// peer link, with the system's sound cut into PCM chunks; and the display
// list the host offers its viewers.
//
// One display runs the platform's change-driven stream. When the stream has
// sent no picture 3 seconds after a start, it is started once more where the
// modern capture path exists; elsewhere the periodic fallback capturer fills
// in until the stream's first picture. Display 0 runs the all-screens
// compositor and forwards what it produces.
//
// Threads:
// - start(), stop(), setShowsCursor(), setHidesWallpaper() and
//   refreshExclusions() block until done and may be called from any thread
//   (not the main queue: they wait for the display server). They run one
//   after another in the order they take the capturer's operation lock, so
//   overlapping calls never leave two captures running: the later start wins.
// - The frame handler runs on the queue that produced the picture ("tessaly.
//   capture" for stream pictures, the fallback's or the compositor's queue);
//   the audio handler on "tessaly.audio"; onStopped on the thread the stream
//   reports on; onModeChange on the thread that changed the mode. None is
//   called with a lock of the capturer held, and each may be replaced while
//   capture runs (a capture thread sees the old or the new one). A handler
//   must not call start() or stop() of this capturer synchronously; owners
//   hop to their own queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TessalyCore/Capture/CaptureError.h"
#include "TessalyCore/Capture/CapturePlatform.h"
#include "TessalyCore/Features/PCMFramer.h"
#include "TessalyCore/Platform/AudioSample.h"
#include "TessalyCore/Platform/ScreenStream.h"
#include "TessalyCore/Protocol/DisplayInfo.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/Support/Geometry.h"

namespace tessaly {

class LegacyDisplayCapturer;
class ScreenCompositor;

class ScreenCapturer : public ScreenStreamOutput, public std::enable_shared_from_this<ScreenCapturer> {
 public:
  using FrameHandler = std::function<void(const PixelBufferRef&, int64_t)>;
  using AudioHandler = std::function<void(const std::vector<uint8_t>&)>;
  using StopHandler = std::function<void(const std::optional<std::string>&)>;
  using ModeHandler = std::function<void(const std::string&)>;

  // The display ID that stands for all screens together.
  static constexpr uint32_t allScreens = 0;
  // The default cap of a picture's long edge, in pixels.
  static constexpr int maxLongEdge = 3840;
  // The accepted range of TESSALY_MAX_EDGE; other values give the default.
  static constexpr int minEdgeSetting = 64;
  static constexpr int maxEdgeSetting = 16384;
  // How long a start waits for the stream's first picture.
  static constexpr Duration watchdogDelay = std::chrono::seconds(3);

  static constexpr const char* modeStream = "ScreenCaptureKit";
  static constexpr const char* modeFallback = "older capture (display pictures)";

  // An idle capturer with its two queues, on `platform`'s backends.
  static std::shared_ptr<ScreenCapturer> make(Dispatcher& dispatcher,
                                              std::shared_ptr<CapturePlatform> platform = CapturePlatform::shared());
  ~ScreenCapturer() override;
  ScreenCapturer(const ScreenCapturer&) = delete;
  ScreenCapturer& operator=(const ScreenCapturer&) = delete;

  // ---- set by the owner ----
  void setFrameHandler(FrameHandler handler);
  void setAudioHandler(AudioHandler handler);
  void setOnStopped(StopHandler handler);
  void setOnModeChange(ModeHandler handler);
  // Whether a stream also captures system sound (default true).
  void setCapturesAudio(bool captures);
  bool capturesAudio() const;
  // The owner's cap of the long edge, in pixels.
  void setLongEdgeLimit(std::optional<int> limit);
  std::optional<int> longEdgeLimit() const;

  // ---- capture ----
  // (Re)starts capture of one display, or of all screens for 0. Fails with
  // noPermission (nothing changes then), displayNotFound, the compositor's
  // failure or the platform's.
  CaptureStatus start(uint32_t displayID);
  // Stops the fallback, the compositor or the stream. Never fails.
  void stop();

  // ---- settings ----
  bool showsCursor() const;
  // Stores whether the pointer is drawn and, when it changed, applies it to
  // what runs.
  void setShowsCursor(bool shows);
  bool hidesWallpaper() const;
  // Stores whether the desktop picture is left out and, when it changed,
  // applies it: a running stream is restarted with a new filter.
  void setHidesWallpaper(bool hides);
  // The windows to leave out; writing alone changes nothing that runs.
  std::vector<uint32_t> excludedWindowIDs() const;
  void setExcludedWindowIDs(std::vector<uint32_t> ids);
  // Applies the excluded windows and the desktop-picture choice to what runs.
  void refreshExclusions();

  // ---- state, for diagnostics ----
  int framesDelivered() const;
  std::string captureMode() const;
  int rawCallbacks() const;
  std::string lastStatus() const;
  std::optional<std::string> lastError() const;
  std::optional<uint32_t> currentDisplay() const;
  int longEdge() const;
  bool isCapturing() const;  // a stream or the compositor runs
  bool isFallbackRunning() const;

  // ---- the stream's calls ----
  void streamDidOutputPicture(ScreenStream& stream, const PictureSample& sample) override;
  void streamDidOutputAudio(ScreenStream& stream, const AudioSample& sample) override;
  void streamDidStop(ScreenStream& stream, const std::string& error) override;

  // ---- static operations (keep no state) ----
  // Whether system sound can be captured with the screen.
  static bool canCaptureAudio();
  // The displays to offer, in display order, with "All screens" (ID 0) last
  // when there are two or more. Fails when the display server cannot be asked.
  static CaptureResult<std::vector<DisplayInfo>> availableDisplays();
  // The picture size for a source of that many pixels: scaled down (never
  // up) so that the long edge fits the cap, rounded, each side even and at
  // least 2.
  static std::pair<int, int> captureSize(int pixelWidth, int pixelHeight, int maxLongEdge);
  // The picture height a capture of that display would have (2160 for all
  // screens), before any per-capturer limit.
  static int capturePixelHeight(uint32_t displayID);
  // The active screens' rectangles in the global display space (points).
  static std::vector<Rect> screenRects();
  // The float samples of one audio sample, one list per channel; nothing
  // when it holds none.
  static std::optional<std::vector<std::vector<float>>> planarSamples(const AudioSample& sample);
  // The long-edge cap that TESSALY_MAX_EDGE asks for: an optional sign and
  // decimal digits from minEdgeSetting to maxEdgeSetting; anything else
  // (unset, empty, not a whole number, out of range) gives maxLongEdge.
  static int edgeFromEnvironment(const char* value);
  // Whether a window counts as a desktop picture: below the desktop-icon
  // level and owned by "Dock" or "Wallpaper" (exactly).
  static bool isWallpaper(int32_t layer, const std::optional<std::string>& owner, int32_t desktopIconLevel);
  // The text of a picture status in lastStatus.
  static std::string statusText(int status);

 private:
  struct Token {};

 public:
  ScreenCapturer(Token, Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> platform);

 private:
  CaptureStatus startLocked(uint32_t displayID, bool isRetry);
  CaptureStatus startAllLocked();
  void stopLocked();
  void startLegacy(uint32_t displayID);
  void handBackFromLegacy();
  void setMode(const std::string& mode);
  void handleAudio(const AudioSample& sample);
  void applyShowsCursorLocked();
  std::vector<uint32_t> leftOut(const ShareableContent& content);
  void watchdog(uint32_t displayID, const std::weak_ptr<ScreenStream>& stream);
  void deliverFrame(const PixelBufferRef& buffer, int64_t ns);
  // The owner's handler of the moment in `member`, copied under its lock.
  template <class Handler>
  Handler current(Handler ScreenCapturer::*member) const {
    std::lock_guard lock(callbackLock_);
    return this->*member;
  }
  // A handler that calls the owner's handler of the moment in `member`, for
  // as long as this capturer exists.
  template <class Handler>
  Handler forwarding(Handler ScreenCapturer::*member) {
    std::weak_ptr<ScreenCapturer> weak = weak_from_this();
    return [weak, member](const auto&... args) {
      auto self = weak.lock();
      if (!self) return;
      if (auto handler = self->current(member)) handler(args...);
    };
  }

  Dispatcher& dispatcher_;
  std::shared_ptr<CapturePlatform> platform_;
  std::shared_ptr<Executor> outputQueue_;
  std::shared_ptr<Executor> audioQueue_;

  // Serialises the operations (start, stop, the settings, the watchdog).
  std::mutex opLock_;

  mutable std::mutex callbackLock_;  // the four handlers
  FrameHandler frameHandler_;
  AudioHandler audioHandler_;
  StopHandler onStopped_;
  ModeHandler onModeChange_;

  mutable std::mutex ownerLock_;  // capturesAudio, longEdgeLimit
  bool capturesAudio_ = true;
  std::optional<int> longEdgeLimit_;

  mutable std::mutex frameLock_;  // the next four
  int framesDelivered_ = 0;
  std::string captureMode_ = modeStream;
  int rawCallbacks_ = 0;
  std::string lastStatus_ = "none yet";

  mutable std::mutex legacyLock_;
  std::shared_ptr<LegacyDisplayCapturer> legacy_;

  mutable std::mutex fieldLock_;  // held only for the access itself, never across a wait
  int longEdge_ = maxLongEdge;
  std::optional<std::string> lastError_;
  std::shared_ptr<ScreenStream> stream_;
  std::optional<StreamConfiguration> streamConfig_;
  std::shared_ptr<ScreenCompositor> compositor_;
  std::optional<uint32_t> currentDisplay_;

  mutable std::mutex pointerLock_;
  bool showsCursor_ = true;
  bool hidesWallpaper_ = false;

  mutable std::mutex exclusionLock_;
  std::vector<uint32_t> excludedWindowIDs_;

  // Touched only on audioQueue_.
  PCMFramer framer_;
};

}  // namespace tessaly
