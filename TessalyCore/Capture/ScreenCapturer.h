#pragma once
// Capture of one display, or of all screens together, into pictures for the
// peer link, with the system's sound cut into PCM chunks.
//
// One display runs the platform's change-driven stream. When the stream has
// sent no picture 3 seconds after a start, the start's capture path says
// what follows (CapturePath): the stream is started once more, or the
// periodic fallback capturer fills in until the stream's first picture.
// Display 0 runs the all-screens compositor and forwards what it produces.
//
// Threads:
// - Everything that starts, stops or reconfigures capture runs on the
//   control queue, one operation at a time in call order, each to its end:
//   start(), stop(), setShowsCursor(), setHidesWallpaper() and
//   refreshExclusions() put their work there and return at once (they never
//   wait for the display server on the caller's thread); their completion
//   runs on the reply queue. The watchdog and the handling of a stream's
//   stop run there too, so overlapping calls never leave two captures
//   running: the later start wins.
// - One control queue may serve several capturers: the compositor's children
//   and the extra screens' captures run on their owner's, and the owner
//   drives them with the ...Now operations from work already on that queue.
// - The operations may be called from any thread. The readers too; they
//   never wait for capture.
// - The frame handler runs on the queue that produced the picture ("tessaly.
//   capture" for stream pictures, the fallback's or the compositor's queue);
//   the audio handler on "tessaly.audio"; onStopped on the thread the stream
//   reports its stop on, at the moment of the report (so that an owner can
//   tell which of its sessions it concerns); onModeChange on the queue that
//   changed the mode (the control queue or the picture queue). None is
//   called with a lock of the capturer held, and each may be replaced while
//   capture runs (a capture thread sees the old or the new one). A handler
//   must not wait for an operation of this capturer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TessalyCore/Platform/CaptureError.h"
#include "TessalyCore/Capture/CapturePath.h"
#include "TessalyCore/Capture/CapturePlatform.h"
#include "TessalyCore/Capture/CaptureSettings.h"
#include "TessalyCore/Features/PCMFramer.h"
#include "TessalyCore/Platform/AudioSample.h"
#include "TessalyCore/Platform/ScreenStream.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class LegacyDisplayCapturer;
class ScreenCompositor;

class ScreenCapturer : public ScreenStreamOutput, public std::enable_shared_from_this<ScreenCapturer> {
 public:
  using FrameHandler = std::function<void(const PixelBufferRef&, int64_t)>;
  using AudioHandler = std::function<void(const std::vector<uint8_t>&)>;
  using StopHandler = std::function<void(const std::optional<std::string>&)>;
  using ModeHandler = std::function<void(const std::string&)>;
  using StartDone = std::function<void(const CaptureStatus&)>;
  using Done = std::function<void()>;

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

  // An idle capturer on `platform`'s backends. Its control work runs on
  // `control` (a serial queue; null: a new one of its own, "tessaly.capture-
  // control"), its completions and reports on `replies` (null: the main queue).
  static std::shared_ptr<ScreenCapturer> make(Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> platform,
                                              std::shared_ptr<Executor> control = nullptr,
                                              Executor* replies = nullptr);
  ~ScreenCapturer() override;
  ScreenCapturer(const ScreenCapturer&) = delete;
  ScreenCapturer& operator=(const ScreenCapturer&) = delete;

  // ---- set by the owner ----
  void setFrameHandler(FrameHandler handler);
  void setAudioHandler(AudioHandler handler);
  void setOnStopped(StopHandler handler);
  void setOnModeChange(ModeHandler handler);
  // Whether a stream also captures system sound (default true); read at start.
  void setCapturesAudio(bool captures);
  bool capturesAudio() const;
  // The owner's cap of the long edge, in pixels; read at start.
  void setLongEdgeLimit(std::optional<int> limit);
  std::optional<int> longEdgeLimit() const;

  // ---- capture: on the control queue, completions on the reply queue ----
  // (Re)starts capture of one display, or of all screens for 0. Fails with
  // noPermission (nothing changes then), displayNotFound, the compositor's
  // failure or the platform's.
  void start(uint32_t displayID, StartDone done = nullptr);
  // Stops the fallback, the compositor or the stream. Never fails.
  void stop(Done done = nullptr);

  // ---- settings ----
  // The settings as last asked for (a running capture follows them once the
  // operation that applies them has run).
  CaptureSettings settings() const;
  bool showsCursor() const;
  // Asks for the pointer in the picture or not; when that changed, applies
  // it to what runs (the stream keeps running).
  void setShowsCursor(bool shows, Done done = nullptr);
  bool hidesWallpaper() const;
  // Asks for the desktop picture left out or not; when that changed,
  // applies it: a running stream is restarted with a new filter.
  void setHidesWallpaper(bool hides, Done done = nullptr);
  // The windows to leave out; writing alone changes nothing that runs.
  std::vector<uint32_t> excludedWindowIDs() const;
  void setExcludedWindowIDs(std::vector<uint32_t> ids);
  // Applies the excluded windows and the desktop-picture choice to what runs.
  void refreshExclusions(Done done = nullptr);

  // ---- for owners working on the control queue ----
  // The compositor and the extra screens drive their capturers with these,
  // from work that runs on the control queue they share; each runs to its
  // end before it returns.
  CaptureStatus startNow(uint32_t displayID);
  void stopNow();
  // Takes `settings` as asked for and applies them to what runs; with
  // `refreshFilter` the stream's window filter is also built afresh (windows
  // may have come and gone).
  void applyNow(const CaptureSettings& settings, bool refreshFilter);

  // ---- state, for diagnostics ----
  int framesDelivered() const;
  std::string captureMode() const;
  int rawCallbacks() const;
  std::string lastStatus() const;
  std::optional<std::string> lastError() const;
  std::optional<uint32_t> currentDisplay() const;
  int longEdge() const;
  // Why the last start took the path it took.
  std::string pathReason() const;
  bool isCapturing() const;  // a stream or the compositor runs
  bool isFallbackRunning() const;

  // ---- the stream's calls ----
  void streamDidOutputPicture(ScreenStream& stream, const PictureSample& sample) override;
  void streamDidOutputAudio(ScreenStream& stream, const AudioSample& sample) override;
  void streamDidStop(ScreenStream& stream, const std::string& error) override;

  // ---- pure rules ----
  // The picture size for a source of that many pixels: scaled down (never
  // up) so that the long edge fits the cap, rounded, each side even and at
  // least 2.
  static std::pair<int, int> captureSize(int pixelWidth, int pixelHeight, int maxLongEdge);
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
  ScreenCapturer(Token, Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> platform,
                 std::shared_ptr<Executor> control, Executor& replies);

 private:
  // Runs `work` on the control queue, then `done` on the reply queue.
  void onControl(std::function<void(ScreenCapturer&)> work, Done done);

  // ---- on the control queue ----
  CaptureStatus startStream(uint32_t displayID, bool isRetry);
  CaptureStatus startAll();
  void applySettings(const CaptureSettings& next, bool refreshFilter);
  void applyCursor(bool shows);
  void refreshFilter();
  void watchdog(uint64_t streamGeneration);
  void startLegacy(uint32_t displayID);
  void handBackFromLegacy();
  void streamStopped(uint64_t streamGeneration);
  std::vector<uint32_t> leftOut(const ShareableContent& content) const;
  // Makes `stream` (or none) the running stream, for the stop reports.
  void setStream(std::shared_ptr<ScreenStream> stream, std::optional<StreamConfiguration> config);
  void publish();

  // ---- on any thread ----
  void setMode(const std::string& mode);
  void handleAudio(const AudioSample& sample);
  void deliverFrame(const PixelBufferRef& buffer, int64_t ns);
  // The owner's handler of the moment in `member`, copied under its lock.
  template <class Handler>
  Handler current(Handler ScreenCapturer::*member) const {
    std::lock_guard lock(handlerLock_);
    return this->*member;
  }

  Dispatcher& dispatcher_;
  std::shared_ptr<CapturePlatform> platform_;
  std::shared_ptr<Executor> control_;
  Executor& replies_;
  std::shared_ptr<Executor> outputQueue_;
  std::shared_ptr<Executor> audioQueue_;

  mutable std::mutex handlerLock_;  // the four handlers
  FrameHandler frameHandler_;
  AudioHandler audioHandler_;
  StopHandler onStopped_;
  ModeHandler onModeChange_;

  mutable std::mutex frameLock_;  // the picture path's counters: the next four
  int framesDelivered_ = 0;
  std::string captureMode_ = modeStream;
  int rawCallbacks_ = 0;
  std::string lastStatus_ = "none yet";

  // What the owner asked for and what readers see, held only for the access.
  mutable std::mutex stateLock_;
  bool capturesAudio_ = true;
  std::optional<int> longEdgeLimit_;
  CaptureSettings requested_;
  struct Published {
    int longEdge = maxLongEdge;
    std::optional<std::string> lastError;
    std::optional<uint32_t> currentDisplay;
    std::string pathReason;
    bool capturing = false;
    const ScreenStream* stream = nullptr;  // the running stream, to recognise its stop report
    uint64_t streamGeneration = 0;
  } published_;

  // Set while the fallback runs; the picture path hands back when it sees it.
  std::atomic<bool> fallbackLive_{false};

  // Touched only on the control queue.
  CaptureSettings applied_;
  CapturePath path_;
  int longEdge_ = maxLongEdge;
  std::optional<uint32_t> currentDisplay_;
  std::shared_ptr<ScreenStream> stream_;
  std::optional<StreamConfiguration> streamConfig_;
  uint64_t streamGeneration_ = 0;
  std::shared_ptr<ScreenCompositor> compositor_;
  std::shared_ptr<LegacyDisplayCapturer> legacy_;

  // Touched only on audioQueue_.
  PCMFramer framer_;
};

}  // namespace tessaly
