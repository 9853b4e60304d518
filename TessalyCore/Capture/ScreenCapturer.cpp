#include "TessalyCore/Capture/ScreenCapturer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "TessalyCore/Capture/LegacyDisplayCapturer.h"
#include "TessalyCore/Capture/ScreenCompositor.h"
#include "TessalyCore/Features/PCM.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

std::shared_ptr<ScreenCapturer> ScreenCapturer::make(Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> platform) {
  return std::make_shared<ScreenCapturer>(Token{}, dispatcher, std::move(platform));
}

ScreenCapturer::ScreenCapturer(Token, Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> platform)
    : dispatcher_(dispatcher),
      platform_(std::move(platform)),
      outputQueue_(dispatcher.makeSerial("tessaly.capture")),
      audioQueue_(dispatcher.makeSerial("tessaly.audio")) {}

ScreenCapturer::~ScreenCapturer() {
  // Owners stop before they let go; this only makes sure nothing keeps
  // running without a capturer.
  std::shared_ptr<LegacyDisplayCapturer> legacy;
  {
    std::lock_guard lock(legacyLock_);
    legacy = std::move(legacy_);
  }
  if (legacy) legacy->stop();
  std::shared_ptr<ScreenCompositor> compositor;
  std::shared_ptr<ScreenStream> stream;
  {
    std::lock_guard lock(fieldLock_);
    compositor = std::move(compositor_);
    stream = std::move(stream_);
  }
  if (compositor) compositor->stop();
  if (stream) (void)stream->stopCapture();
}

// ---- owner settings ----

void ScreenCapturer::setFrameHandler(FrameHandler handler) {
  std::lock_guard lock(callbackLock_);
  frameHandler_ = std::move(handler);
}
void ScreenCapturer::setAudioHandler(AudioHandler handler) {
  std::lock_guard lock(callbackLock_);
  audioHandler_ = std::move(handler);
}
void ScreenCapturer::setOnStopped(StopHandler handler) {
  std::lock_guard lock(callbackLock_);
  onStopped_ = std::move(handler);
}
void ScreenCapturer::setOnModeChange(ModeHandler handler) {
  std::lock_guard lock(callbackLock_);
  onModeChange_ = std::move(handler);
}
void ScreenCapturer::setCapturesAudio(bool captures) {
  std::lock_guard lock(ownerLock_);
  capturesAudio_ = captures;
}
bool ScreenCapturer::capturesAudio() const {
  std::lock_guard lock(ownerLock_);
  return capturesAudio_;
}
void ScreenCapturer::setLongEdgeLimit(std::optional<int> limit) {
  std::lock_guard lock(ownerLock_);
  longEdgeLimit_ = limit;
}
std::optional<int> ScreenCapturer::longEdgeLimit() const {
  std::lock_guard lock(ownerLock_);
  return longEdgeLimit_;
}

// ---- readers ----

int ScreenCapturer::framesDelivered() const {
  std::lock_guard lock(frameLock_);
  return framesDelivered_;
}
std::string ScreenCapturer::captureMode() const {
  std::lock_guard lock(frameLock_);
  return captureMode_;
}
int ScreenCapturer::rawCallbacks() const {
  std::lock_guard lock(frameLock_);
  return rawCallbacks_;
}
std::string ScreenCapturer::lastStatus() const {
  std::lock_guard lock(frameLock_);
  return lastStatus_;
}
std::optional<std::string> ScreenCapturer::lastError() const {
  std::lock_guard lock(fieldLock_);
  return lastError_;
}
std::optional<uint32_t> ScreenCapturer::currentDisplay() const {
  std::lock_guard lock(fieldLock_);
  return currentDisplay_;
}
int ScreenCapturer::longEdge() const {
  std::lock_guard lock(fieldLock_);
  return longEdge_;
}
bool ScreenCapturer::isCapturing() const {
  std::lock_guard lock(fieldLock_);
  return stream_ || compositor_;
}
bool ScreenCapturer::isFallbackRunning() const {
  std::lock_guard lock(legacyLock_);
  return legacy_ != nullptr;
}
bool ScreenCapturer::showsCursor() const {
  std::lock_guard lock(pointerLock_);
  return showsCursor_;
}
bool ScreenCapturer::hidesWallpaper() const {
  std::lock_guard lock(pointerLock_);
  return hidesWallpaper_;
}
std::vector<uint32_t> ScreenCapturer::excludedWindowIDs() const {
  std::lock_guard lock(exclusionLock_);
  return excludedWindowIDs_;
}
void ScreenCapturer::setExcludedWindowIDs(std::vector<uint32_t> ids) {
  std::lock_guard lock(exclusionLock_);
  excludedWindowIDs_ = std::move(ids);
}

// ---- start and stop ----

CaptureStatus ScreenCapturer::start(uint32_t displayID) {
  std::lock_guard op(opLock_);
  return startLocked(displayID, false);
}

void ScreenCapturer::stop() {
  std::lock_guard op(opLock_);
  stopLocked();
}

CaptureStatus ScreenCapturer::startLocked(uint32_t displayID, bool isRetry) {
  if (!platform_->displays->screenCaptureAllowed()) return CaptureError::noPermission;
  stopLocked();
  if (displayID == allScreens) return startAllLocked();

  auto content = platform_->displays->shareableContent();
  if (!content) return content.failure();
  auto display = std::find_if(content->displays.begin(), content->displays.end(),
                              [&](const ShareableDisplay& d) { return d.id == displayID; });
  if (display == content->displays.end()) return CaptureError::displayNotFound;
  ContentFilter filter{displayID, leftOut(*content)};

  const bool modern = platform_->info->modernCapture();
  int cap = edgeFromEnvironment(std::getenv("TESSALY_MAX_EDGE"));
  if (auto limit = longEdgeLimit()) cap = std::min(cap, *limit);
  if (!modern) cap = std::min(cap, 2560);
  {
    std::lock_guard lock(fieldLock_);
    currentDisplay_ = displayID;
    longEdge_ = cap;
  }
  setMode(modeStream);
  {
    std::lock_guard lock(frameLock_);
    rawCallbacks_ = 0;
    lastStatus_ = "none yet";
  }

  int sourceWidth = display->width * 2, sourceHeight = display->height * 2;
  if (auto mode = platform_->displays->displayMode(displayID)) {
    sourceWidth = mode->pixelWidth;
    sourceHeight = mode->pixelHeight;
  }
  auto [width, height] = captureSize(sourceWidth, sourceHeight, cap);

  const bool audio = platform_->info->canCaptureAudio();
  StreamConfiguration config;
  config.width = width;
  config.height = height;
  config.minimumFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 30);
  config.showsCursor = showsCursor();
  config.queueDepth = 5;
  config.capturesAudio = audio && capturesAudio();
  config.excludesCurrentProcessAudio = true;
  config.sampleRate = 48000;
  config.channelCount = 2;

  std::shared_ptr<ScreenStream> stream = platform_->streams->makeStream(filter, config, weak_from_this());
  if (!stream) return CaptureFailure::platform("the screen stream could not be made");
  if (auto added = stream->addPictureOutput(outputQueue_); !added) return CaptureFailure::platform(added.error());
  if (audio) (void)stream->addAudioOutput(audioQueue_);  // a failure only means no sound

  // Audio still queued from the previous stream runs before the reset; audio
  // of the new one after it.
  std::weak_ptr<ScreenCapturer> weak = weak_from_this();
  audioQueue_->post([weak] {
    if (auto self = weak.lock()) self->framer_.reset();
  });
  {
    std::lock_guard lock(frameLock_);
    framesDelivered_ = 0;
  }

  if (auto started = stream->startCapture(); !started) return CaptureFailure::platform(started.error());
  {
    std::lock_guard lock(fieldLock_);
    stream_ = stream;
    streamConfig_ = config;
  }
  if (showsCursor() != config.showsCursor) applyShowsCursorLocked();

  if (!isRetry) {
    std::weak_ptr<ScreenStream> weakStream = stream;
    dispatcher_.global().postAfter(watchdogDelay, [weak, weakStream, displayID] {
      if (auto self = weak.lock()) self->watchdog(displayID, weakStream);
    });
  }
  return std::nullopt;
}

CaptureStatus ScreenCapturer::startAllLocked() {
  auto compositor = std::make_shared<ScreenCompositor>(dispatcher_, platform_);
  compositor->setShowsCursor(showsCursor());
  compositor->setHidesWallpaper(hidesWallpaper());
  compositor->setExcludedWindowIDs(excludedWindowIDs());
  // Each forwards to this capturer's handler of the moment.
  compositor->setFrameHandler(forwarding(&ScreenCapturer::frameHandler_));
  compositor->setAudioHandler(forwarding(&ScreenCapturer::audioHandler_));
  compositor->setOnStopped(forwarding(&ScreenCapturer::onStopped_));
  if (auto failure = compositor->start()) return failure;
  std::lock_guard lock(fieldLock_);
  compositor_ = std::move(compositor);
  currentDisplay_ = allScreens;
  return std::nullopt;
}

void ScreenCapturer::stopLocked() {
  std::shared_ptr<LegacyDisplayCapturer> legacy;
  {
    std::lock_guard lock(legacyLock_);
    legacy = std::move(legacy_);
  }
  if (legacy) legacy->stop();

  std::shared_ptr<ScreenCompositor> compositor;
  std::shared_ptr<ScreenStream> stream;
  {
    std::lock_guard lock(fieldLock_);
    if (compositor_) {
      compositor = std::move(compositor_);
    } else if (stream_) {
      stream = std::move(stream_);
      streamConfig_.reset();
    }
  }
  if (compositor) {
    compositor->stop();
    return;
  }
  if (stream) (void)stream->stopCapture();  // a failure changes nothing
}

// ---- watchdog and fallback ----

void ScreenCapturer::watchdog(uint32_t displayID, const std::weak_ptr<ScreenStream>& weakStream) {
  std::lock_guard op(opLock_);
  auto stream = weakStream.lock();
  if (!stream) return;
  {
    std::lock_guard lock(fieldLock_);
    if (stream_ != stream || currentDisplay_ != displayID) return;
  }
  if (framesDelivered() != 0) return;
  if (platform_->info->modernCapture()) {
    Log::info("no screen pictures after 3 seconds: starting capture again");
    startLocked(displayID, true);  // a failure is left as it is
  } else {
    Log::info("no screen pictures after 3 seconds: the older capture fills in until ScreenCaptureKit sends one");
    startLegacy(displayID);
  }
}

void ScreenCapturer::startLegacy(uint32_t displayID) {
  auto legacy = std::make_shared<LegacyDisplayCapturer>(dispatcher_, platform_);
  std::weak_ptr<ScreenCapturer> weak = weak_from_this();
  legacy->setFrameHandler([weak](const PixelBufferRef& buffer, int64_t ns) {
    if (auto self = weak.lock()) self->deliverFrame(buffer, ns);
  });
  legacy->setDrawsCursor(showsCursor());
  std::shared_ptr<LegacyDisplayCapturer> previous;
  {
    std::lock_guard lock(legacyLock_);
    previous = std::exchange(legacy_, legacy);
  }
  if (previous) previous->stop();
  setMode(modeFallback);
  int edge;
  {
    std::lock_guard lock(fieldLock_);
    currentDisplay_ = displayID;
    edge = longEdge_;
  }
  legacy->start(displayID, std::min(edge, 2560), 12);
}

void ScreenCapturer::handBackFromLegacy() {
  std::shared_ptr<LegacyDisplayCapturer> legacy;
  {
    std::lock_guard lock(legacyLock_);
    legacy = std::move(legacy_);
  }
  if (!legacy) return;
  legacy->stop();
  setMode(modeStream);
  Log::info("ScreenCaptureKit is sending pictures: the older capture stops");
}

void ScreenCapturer::setMode(const std::string& mode) {
  bool changed;
  {
    std::lock_guard lock(frameLock_);
    changed = captureMode_ != mode;
    captureMode_ = mode;
  }
  if (!changed) return;
  if (auto handler = current(&ScreenCapturer::onModeChange_)) handler(mode);
}

void ScreenCapturer::deliverFrame(const PixelBufferRef& buffer, int64_t ns) {
  {
    std::lock_guard lock(frameLock_);
    ++framesDelivered_;
  }
  if (auto handler = current(&ScreenCapturer::frameHandler_)) handler(buffer, ns);
}

// ---- samples ----

void ScreenCapturer::streamDidOutputPicture(ScreenStream&, const PictureSample& sample) {
  {
    std::lock_guard lock(frameLock_);
    ++rawCallbacks_;
    if (!sample.valid) {
      lastStatus_ = "invalid buffer";
      return;
    }
    if (!sample.status) {
      lastStatus_ = "no status";
    } else {
      lastStatus_ = statusText(*sample.status);
      const auto s = static_cast<FrameStatus>(*sample.status);
      if (s == FrameStatus::idle || s == FrameStatus::blank || s == FrameStatus::suspended || s == FrameStatus::stopped)
        return;
    }
  }
  if (!sample.buffer) return;
  handBackFromLegacy();
  deliverFrame(sample.buffer, sample.presentationNs);
}

void ScreenCapturer::streamDidOutputAudio(ScreenStream&, const AudioSample& sample) {
  if (!platform_->info->canCaptureAudio()) return;
  handleAudio(sample);
}

void ScreenCapturer::handleAudio(const AudioSample& sample) {
  if (!sample.valid) return;
  if (!current(&ScreenCapturer::audioHandler_)) return;
  auto planar = planarSamples(sample);
  if (!planar) return;
  for (const auto& chunk : framer_.push(PCM::interleavedInt16(*planar))) {
    if (auto handler = current(&ScreenCapturer::audioHandler_)) handler(chunk);
  }
}

void ScreenCapturer::streamDidStop(ScreenStream& stream, const std::string& error) {
  {
    std::lock_guard lock(fieldLock_);
    if (stream_.get() == &stream) {
      stream_.reset();
      streamConfig_.reset();
    }
    lastError_ = error;
  }
  if (auto handler = current(&ScreenCapturer::onStopped_)) handler(error);
}

// ---- settings ----

std::vector<uint32_t> ScreenCapturer::leftOut(const ShareableContent& content) {
  const auto excluded = excludedWindowIDs();
  const bool hides = hidesWallpaper();
  const int32_t level = platform_->displays->desktopIconWindowLevel();
  std::vector<uint32_t> out;
  for (const auto& w : content.windows) {
    if (std::find(excluded.begin(), excluded.end(), w.windowID) != excluded.end() ||
        (hides && isWallpaper(w.layer, w.owner, level)))
      out.push_back(w.windowID);
  }
  return out;
}

void ScreenCapturer::setShowsCursor(bool shows) {
  {
    std::lock_guard lock(pointerLock_);
    if (showsCursor_ == shows) return;
    showsCursor_ = shows;
  }
  std::lock_guard op(opLock_);
  applyShowsCursorLocked();
}

void ScreenCapturer::applyShowsCursorLocked() {
  const bool shows = showsCursor();
  std::shared_ptr<LegacyDisplayCapturer> legacy;
  {
    std::lock_guard lock(legacyLock_);
    legacy = legacy_;
  }
  if (legacy) legacy->setDrawsCursor(shows);

  std::shared_ptr<ScreenCompositor> compositor;
  std::shared_ptr<ScreenStream> stream;
  std::optional<StreamConfiguration> config;
  {
    std::lock_guard lock(fieldLock_);
    compositor = compositor_;
    stream = stream_;
    config = streamConfig_;
  }
  if (compositor) {
    compositor->setShowsCursor(shows);
    for (const auto& child : compositor->children()) child->setShowsCursor(shows);
    return;
  }
  if (!stream || !config || config->showsCursor == shows) return;
  config->showsCursor = shows;
  {
    std::lock_guard lock(fieldLock_);
    if (stream_ == stream) streamConfig_ = config;
  }
  if (auto updated = stream->updateConfiguration(*config); !updated)
    Log::error("could not change whether the pointer is in the picture: " + updated.error());
}

void ScreenCapturer::setHidesWallpaper(bool hides) {
  {
    std::lock_guard lock(pointerLock_);
    if (hidesWallpaper_ == hides) return;
    hidesWallpaper_ = hides;
  }
  std::lock_guard op(opLock_);
  std::shared_ptr<ScreenCompositor> compositor;
  bool streaming;
  std::optional<uint32_t> display;
  {
    std::lock_guard lock(fieldLock_);
    compositor = compositor_;
    streaming = stream_ != nullptr;
    display = currentDisplay_;
  }
  if (compositor) {
    compositor->setHidesWallpaper(hides);
    for (const auto& child : compositor->children()) child->setHidesWallpaper(hides);
    return;
  }
  if (streaming && display) {
    if (auto failure = startLocked(*display, false))
      Log::error("could not restart the capture for the wallpaper: " + failure->text());
  }
}

void ScreenCapturer::refreshExclusions() {
  std::lock_guard op(opLock_);
  std::shared_ptr<ScreenCompositor> compositor;
  std::shared_ptr<ScreenStream> stream;
  std::optional<uint32_t> display;
  {
    std::lock_guard lock(fieldLock_);
    compositor = compositor_;
    stream = stream_;
    display = currentDisplay_;
  }
  if (compositor) {
    compositor->setExcludedWindowIDs(excludedWindowIDs());
    for (const auto& child : compositor->children()) child->refreshExclusions();
    return;
  }
  if (!stream || !display) return;
  auto content = platform_->displays->shareableContent();
  if (!content) return;
  if (std::none_of(content->displays.begin(), content->displays.end(),
                   [&](const ShareableDisplay& d) { return d.id == *display; }))
    return;
  (void)stream->updateContentFilter(ContentFilter{*display, leftOut(*content)});  // a failure keeps the old filter
}

// ---- pure rules ----

int ScreenCapturer::edgeFromEnvironment(const char* value) {
  if (!value || !*value) return maxLongEdge;
  const char* p = value;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!*p) return maxLongEdge;
  long long n = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return maxLongEdge;
    n = n * 10 + (*p - '0');
    if (n > maxEdgeSetting) {
      n = maxEdgeSetting + 1;  // out of range whatever follows
    }
  }
  if (negative) n = -n;
  if (n < minEdgeSetting || n > maxEdgeSetting) {
    Log::warn("TESSALY_MAX_EDGE must be a whole number from " + std::to_string(minEdgeSetting) + " to " +
              std::to_string(maxEdgeSetting) + "; using " + std::to_string(maxLongEdge));
    return maxLongEdge;
  }
  return static_cast<int>(n);
}

bool ScreenCapturer::isWallpaper(int32_t layer, const std::optional<std::string>& owner, int32_t desktopIconLevel) {
  return layer < desktopIconLevel && owner && (*owner == "Dock" || *owner == "Wallpaper");
}

std::string ScreenCapturer::statusText(int status) {
  switch (status) {
    case 0:
      return "complete";
    case 1:
      return "idle";
    case 2:
      return "blank";
    case 3:
      return "suspended";
    case 4:
      return "started";
    case 5:
      return "stopped";
    default:
      return std::to_string(status);
  }
}

}  // namespace tessaly
