#include "TessalyCore/Capture/ScreenCapturer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "TessalyCore/Capture/LegacyDisplayCapturer.h"
#include "TessalyCore/Capture/ScreenCompositor.h"
#include "TessalyCore/Features/PCM.h"
#include "TessalyCore/Support/Log.h"
#include "TessalyCore/Support/PictureSize.h"

namespace tessaly {

std::shared_ptr<ScreenCapturer> ScreenCapturer::make(Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> platform,
                                                     std::shared_ptr<Executor> control, Executor* replies) {
  if (!control) control = dispatcher.makeSerial("tessaly.capture-control");
  return std::make_shared<ScreenCapturer>(Token{}, dispatcher, std::move(platform), std::move(control),
                                          replies ? *replies : dispatcher.main());
}

ScreenCapturer::ScreenCapturer(Token, Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> platform,
                               std::shared_ptr<Executor> control, Executor& replies)
    : dispatcher_(dispatcher),
      platform_(std::move(platform)),
      control_(std::move(control)),
      replies_(replies),
      outputQueue_(dispatcher.makeSerial("tessaly.capture")),
      audioQueue_(dispatcher.makeSerial("tessaly.audio")) {}

ScreenCapturer::~ScreenCapturer() {
  // Owners stop before they let go; this only makes sure nothing keeps
  // running without a capturer.
  if (legacy_) legacy_->stop();
  if (compositor_) compositor_->stop();
  if (stream_) (void)stream_->stopCapture();
}

void ScreenCapturer::onControl(std::function<void(ScreenCapturer&)> work, Done done) {
  // The work holds the capturer, so an operation once asked for runs and
  // completes even when the owner lets go meanwhile.
  control_->post([self = shared_from_this(), work = std::move(work), done = std::move(done)] {
    if (work) work(*self);
    if (done) self->replies_.post(done);
  });
}

// ---- owner settings ----

void ScreenCapturer::setFrameHandler(FrameHandler handler) {
  std::lock_guard lock(handlerLock_);
  frameHandler_ = std::move(handler);
}
void ScreenCapturer::setAudioHandler(AudioHandler handler) {
  std::lock_guard lock(handlerLock_);
  audioHandler_ = std::move(handler);
}
void ScreenCapturer::setOnStopped(StopHandler handler) {
  std::lock_guard lock(handlerLock_);
  onStopped_ = std::move(handler);
}
void ScreenCapturer::setOnModeChange(ModeHandler handler) {
  std::lock_guard lock(handlerLock_);
  onModeChange_ = std::move(handler);
}
void ScreenCapturer::setCapturesAudio(bool captures) {
  std::lock_guard lock(stateLock_);
  capturesAudio_ = captures;
}
bool ScreenCapturer::capturesAudio() const {
  std::lock_guard lock(stateLock_);
  return capturesAudio_;
}
void ScreenCapturer::setLongEdgeLimit(std::optional<int> limit) {
  std::lock_guard lock(stateLock_);
  longEdgeLimit_ = limit;
}
std::optional<int> ScreenCapturer::longEdgeLimit() const {
  std::lock_guard lock(stateLock_);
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
  std::lock_guard lock(stateLock_);
  return published_.lastError;
}
std::optional<uint32_t> ScreenCapturer::currentDisplay() const {
  std::lock_guard lock(stateLock_);
  return published_.currentDisplay;
}
int ScreenCapturer::longEdge() const {
  std::lock_guard lock(stateLock_);
  return published_.longEdge;
}
std::string ScreenCapturer::pathReason() const {
  std::lock_guard lock(stateLock_);
  return published_.pathReason;
}
bool ScreenCapturer::isCapturing() const {
  std::lock_guard lock(stateLock_);
  return published_.capturing;
}
bool ScreenCapturer::isFallbackRunning() const { return fallbackLive_.load(); }

CaptureSettings ScreenCapturer::settings() const {
  std::lock_guard lock(stateLock_);
  return requested_;
}
bool ScreenCapturer::showsCursor() const {
  std::lock_guard lock(stateLock_);
  return requested_.showsCursor;
}
bool ScreenCapturer::hidesWallpaper() const {
  std::lock_guard lock(stateLock_);
  return requested_.hidesWallpaper;
}
std::vector<uint32_t> ScreenCapturer::excludedWindowIDs() const {
  std::lock_guard lock(stateLock_);
  return requested_.excludedWindowIDs;
}
void ScreenCapturer::setExcludedWindowIDs(std::vector<uint32_t> ids) {
  std::lock_guard lock(stateLock_);
  requested_.excludedWindowIDs = std::move(ids);
}

void ScreenCapturer::publish() {
  std::lock_guard lock(stateLock_);
  published_.longEdge = longEdge_;
  published_.currentDisplay = currentDisplay_;
  published_.pathReason = path_.reason;
  published_.capturing = stream_ || compositor_;
  published_.stream = stream_.get();
  published_.streamGeneration = streamGeneration_;
}

// ---- the operations ----

void ScreenCapturer::start(uint32_t displayID, StartDone done) {
  auto status = std::make_shared<CaptureStatus>();
  onControl([displayID, status](ScreenCapturer& self) { *status = self.startNow(displayID); },
            done ? Done([done, status] { done(*status); }) : Done());
}

void ScreenCapturer::stop(Done done) {
  onControl([](ScreenCapturer& self) { self.stopNow(); }, std::move(done));
}

void ScreenCapturer::setShowsCursor(bool shows, Done done) {
  bool changed;
  {
    std::lock_guard lock(stateLock_);
    changed = requested_.showsCursor != shows;
    requested_.showsCursor = shows;
  }
  // The same value again does nothing at all; the completion still comes
  // after the operations asked for before.
  onControl(changed ? [](ScreenCapturer& self) { self.applySettings(self.settings(), false); }
                    : std::function<void(ScreenCapturer&)>(),
            std::move(done));
}

void ScreenCapturer::setHidesWallpaper(bool hides, Done done) {
  bool changed;
  {
    std::lock_guard lock(stateLock_);
    changed = requested_.hidesWallpaper != hides;
    requested_.hidesWallpaper = hides;
  }
  onControl(changed ? [](ScreenCapturer& self) { self.applySettings(self.settings(), false); }
                    : std::function<void(ScreenCapturer&)>(),
            std::move(done));
}

void ScreenCapturer::refreshExclusions(Done done) {
  onControl([](ScreenCapturer& self) { self.applySettings(self.settings(), true); }, std::move(done));
}

void ScreenCapturer::applyNow(const CaptureSettings& settings, bool refreshFilter) {
  {
    std::lock_guard lock(stateLock_);
    requested_ = settings;
  }
  applySettings(settings, refreshFilter);
}

// ---- start and stop (control queue) ----

CaptureStatus ScreenCapturer::startNow(uint32_t displayID) { return startStream(displayID, false); }

CaptureStatus ScreenCapturer::startStream(uint32_t displayID, bool isRetry) {
  if (!platform_->displays->screenCaptureAllowed()) return unexpected(CaptureError::noPermission);
  stopNow();

  CaptureRequest request;
  request.displayID = displayID;
  {
    std::lock_guard lock(stateLock_);
    request.capturesAudio = capturesAudio_;
    request.longEdgeLimit = longEdgeLimit_;
  }
  request.edgeSetting = edgeFromEnvironment(std::getenv("TESSALY_MAX_EDGE"));
  const CapturePath path = CapturePath::choose(platform_->facts(), request);
  if (path.reason != path_.reason) Log::info("capture path: " + path.reason);
  path_ = path;
  applied_ = settings();
  if (path.route == CapturePath::Route::allScreens) {
    publish();
    return startAll();
  }

  auto content = platform_->displays->shareableContent();
  if (!content) return unexpected(content.error());
  auto display = std::find_if(content->displays.begin(), content->displays.end(),
                              [&](const ShareableDisplay& d) { return d.id == displayID; });
  if (display == content->displays.end()) return unexpected(CaptureError::displayNotFound);
  ContentFilter filter{displayID, leftOut(*content)};

  currentDisplay_ = displayID;
  longEdge_ = path.longEdge;
  publish();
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
  auto [width, height] = captureSize(sourceWidth, sourceHeight, path.longEdge);

  StreamConfiguration config;
  config.width = width;
  config.height = height;
  config.minimumFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 30);
  config.showsCursor = applied_.showsCursor;
  config.queueDepth = 5;
  config.capturesAudio = path.capturesSound;
  config.excludesCurrentProcessAudio = true;
  config.sampleRate = 48000;
  config.channelCount = 2;

  std::shared_ptr<ScreenStream> stream = platform_->streams->makeStream(filter, config, weak_from_this());
  if (!stream) return unexpected(CaptureFailure::platform("the screen stream could not be made"));
  if (auto added = stream->addPictureOutput(outputQueue_); !added)
    return unexpected(CaptureFailure::platform(added.error()));
  if (path.soundOutput) (void)stream->addAudioOutput(audioQueue_);  // a failure only means no sound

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

  // Known as the running stream before it starts, so that a stop it reports
  // at once is not taken for one of an older stream.
  setStream(stream, config);
  if (auto started = stream->startCapture(); !started) {
    setStream(nullptr, std::nullopt);
    return unexpected(CaptureFailure::platform(started.error()));
  }

  if (!isRetry) {
    const uint64_t generation = streamGeneration_;
    control_->postAfter(watchdogDelay, [weak, generation] {
      if (auto self = weak.lock()) self->watchdog(generation);
    });
  }
  return {};
}

void ScreenCapturer::setStream(std::shared_ptr<ScreenStream> stream, std::optional<StreamConfiguration> config) {
  if (stream) ++streamGeneration_;
  stream_ = std::move(stream);
  streamConfig_ = std::move(config);
  publish();
}

CaptureStatus ScreenCapturer::startAll() {
  std::weak_ptr<ScreenCapturer> weak = weak_from_this();
  ScreenCompositor::Handlers handlers;
  // Each forwards to this capturer's handler of the moment.
  handlers.frames = [weak](const PixelBufferRef& buffer, int64_t ns) {
    if (auto self = weak.lock())
      if (auto handler = self->current(&ScreenCapturer::frameHandler_)) handler(buffer, ns);
  };
  handlers.audio = [weak](const std::vector<uint8_t>& chunk) {
    if (auto self = weak.lock())
      if (auto handler = self->current(&ScreenCapturer::audioHandler_)) handler(chunk);
  };
  handlers.stopped = [weak](const std::optional<std::string>& error) {
    if (auto self = weak.lock())
      if (auto handler = self->current(&ScreenCapturer::onStopped_)) handler(error);
  };
  auto compositor = std::make_shared<ScreenCompositor>(dispatcher_, platform_, control_, std::move(handlers));
  if (auto started = compositor->start(applied_); !started) return started;
  compositor_ = std::move(compositor);
  currentDisplay_ = allScreens;
  publish();
  return {};
}

void ScreenCapturer::stopNow() {
  if (auto legacy = std::exchange(legacy_, nullptr)) {
    fallbackLive_ = false;
    legacy->stop();
  }
  if (auto compositor = std::exchange(compositor_, nullptr)) {
    publish();
    compositor->stop();
    return;
  }
  if (auto stream = stream_) {
    setStream(nullptr, std::nullopt);
    (void)stream->stopCapture();  // a failure changes nothing
  }
}

// ---- watchdog and fallback (control queue) ----

void ScreenCapturer::watchdog(uint64_t generation) {
  if (!stream_ || streamGeneration_ != generation || !currentDisplay_) return;
  if (framesDelivered() != 0) return;
  const uint32_t displayID = *currentDisplay_;
  if (path_.whenSilent == CapturePath::WhenSilent::restart) {
    Log::info("no screen pictures after 3 seconds: starting capture again");
    (void)startStream(displayID, true);  // a failure is left as it is
  } else {
    Log::info("no screen pictures after 3 seconds: the older capture fills in until ScreenCaptureKit sends one");
    startLegacy(displayID);
  }
}

void ScreenCapturer::startLegacy(uint32_t displayID) {
  auto legacy = std::make_shared<LegacyDisplayCapturer>(dispatcher_, platform_);
  std::weak_ptr<ScreenCapturer> weak = weak_from_this();
  legacy->setFrameHandler([weak](const PixelBufferRef& buffer, int64_t ns) {
    auto self = weak.lock();
    // Once the stream sent its first picture, the fallback's are not wanted.
    if (self && self->fallbackLive_.load()) self->deliverFrame(buffer, ns);
  });
  legacy->setDrawsCursor(applied_.showsCursor);
  if (auto previous = std::exchange(legacy_, legacy)) previous->stop();
  fallbackLive_ = true;
  setMode(modeFallback);
  currentDisplay_ = displayID;
  publish();
  legacy->start(displayID, std::min(longEdge_, CapturePath::limitedLongEdge), 12);
}

void ScreenCapturer::handBackFromLegacy() {
  auto legacy = std::exchange(legacy_, nullptr);
  if (!legacy) return;
  fallbackLive_ = false;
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

// ---- samples (capture queues) ----

void ScreenCapturer::deliverFrame(const PixelBufferRef& buffer, int64_t ns) {
  {
    std::lock_guard lock(frameLock_);
    ++framesDelivered_;
  }
  if (auto handler = current(&ScreenCapturer::frameHandler_)) handler(buffer, ns);
}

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
  if (fallbackLive_.exchange(false)) {
    // The stream took over: from now on only its pictures go out, and the
    // fallback is stopped on the control queue.
    std::weak_ptr<ScreenCapturer> weak = weak_from_this();
    control_->post([weak] {
      if (auto self = weak.lock()) self->handBackFromLegacy();
    });
  }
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
  // Told at once, on the stream's thread, so that the owner knows which
  // session the stop happened under; the stream itself is let go on the
  // control queue. A report of a stream that was already replaced leaves
  // the running one alone.
  uint64_t generation = 0;
  {
    std::lock_guard lock(stateLock_);
    if (published_.stream == &stream) {
      generation = published_.streamGeneration;
      published_.stream = nullptr;
      published_.capturing = false;
    }
    published_.lastError = error;
  }
  if (generation != 0) {
    std::weak_ptr<ScreenCapturer> weak = weak_from_this();
    control_->post([weak, generation] {
      if (auto self = weak.lock()) self->streamStopped(generation);
    });
  }
  if (auto handler = current(&ScreenCapturer::onStopped_)) handler(error);
}

void ScreenCapturer::streamStopped(uint64_t generation) {
  if (generation != streamGeneration_ || !stream_) return;
  setStream(nullptr, std::nullopt);
}

// ---- settings (control queue) ----

std::vector<uint32_t> ScreenCapturer::leftOut(const ShareableContent& content) const {
  const auto& excluded = applied_.excludedWindowIDs;
  const bool hides = applied_.hidesWallpaper;
  const int32_t level = platform_->displays->desktopIconWindowLevel();
  std::vector<uint32_t> out;
  for (const auto& w : content.windows) {
    if (std::find(excluded.begin(), excluded.end(), w.windowID) != excluded.end() ||
        (hides && isWallpaper(w.layer, w.owner, level)))
      out.push_back(w.windowID);
  }
  return out;
}

void ScreenCapturer::applySettings(const CaptureSettings& next, bool refreshFilterToo) {
  const CaptureSettings previous = std::exchange(applied_, next);
  if (compositor_) {
    compositor_->apply(next, refreshFilterToo);
    return;
  }
  if (previous.showsCursor != next.showsCursor) applyCursor(next.showsCursor);
  if (previous.hidesWallpaper != next.hidesWallpaper) {
    // A full restart, new filter and watchdog included.
    if (stream_ && currentDisplay_) {
      if (auto restarted = startStream(*currentDisplay_, false); !restarted)
        Log::error("could not restart the capture for the wallpaper: " + restarted.error().text());
    }
    return;
  }
  if (refreshFilterToo) refreshFilter();
}

void ScreenCapturer::applyCursor(bool shows) {
  if (legacy_) legacy_->setDrawsCursor(shows);
  if (!stream_ || !streamConfig_ || streamConfig_->showsCursor == shows) return;
  streamConfig_->showsCursor = shows;
  if (auto updated = stream_->updateConfiguration(*streamConfig_); !updated)
    Log::error("could not change whether the pointer is in the picture: " + updated.error());
}

void ScreenCapturer::refreshFilter() {
  if (!stream_ || !currentDisplay_) return;
  auto content = platform_->displays->shareableContent();
  if (!content) return;
  if (std::none_of(content->displays.begin(), content->displays.end(),
                   [&](const ShareableDisplay& d) { return d.id == *currentDisplay_; }))
    return;
  (void)stream_->updateContentFilter(ContentFilter{*currentDisplay_, leftOut(*content)});  // a failure keeps the old filter
}

// ---- pure rules ----

std::pair<int, int> ScreenCapturer::captureSize(int pixelWidth, int pixelHeight, int maxLongEdge) {
  return PictureSize::fit(pixelWidth, pixelHeight, maxLongEdge);
}

std::optional<std::vector<std::vector<float>>> ScreenCapturer::planarSamples(const AudioSample& sample) {
  std::vector<std::vector<float>> channels;
  for (const auto& buffer : sample.buffers) {
    if (buffer.data.empty()) continue;
    std::vector<float> samples(buffer.data.size() / 4);
    if (!samples.empty()) std::memcpy(samples.data(), buffer.data.data(), samples.size() * 4);
    for (auto& ch : PCM::deinterleave(samples, static_cast<int>(buffer.channels)))
      channels.push_back(std::move(ch));
  }
  if (channels.empty()) return std::nullopt;
  return channels;
}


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
