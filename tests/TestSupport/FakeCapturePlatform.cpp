#include "TestSupport/FakeCapturePlatform.h"

#include <algorithm>
#include <cstring>

namespace tessaly::test {

void FakeDisplayServer::setDisplays(std::vector<FakeDisplay> displays) {
  std::lock_guard lock(lock_);
  displays_ = std::move(displays);
}
void FakeDisplayServer::setAllowed(bool allowed) {
  std::lock_guard lock(lock_);
  allowed_ = allowed;
}
void FakeDisplayServer::setContentError(std::optional<std::string> error) {
  std::lock_guard lock(lock_);
  contentError_ = std::move(error);
}
void FakeDisplayServer::setWindows(std::vector<ShareableWindow> windows) {
  std::lock_guard lock(lock_);
  windows_ = std::move(windows);
}
int FakeDisplayServer::contentQueries() const {
  std::lock_guard lock(lock_);
  return contentQueries_;
}

bool FakeDisplayServer::screenCaptureAllowed() {
  std::lock_guard lock(lock_);
  return allowed_;
}

CaptureResult<ShareableContent> FakeDisplayServer::shareableContent() {
  std::lock_guard lock(lock_);
  ++contentQueries_;
  if (contentError_) return unexpected(CaptureFailure::platform(*contentError_));
  ShareableContent c;
  for (const auto& d : displays_)
    if (d.shareable)
      c.displays.push_back({d.id, static_cast<int>(d.bounds.width), static_cast<int>(d.bounds.height)});
  c.windows = windows_;
  return c;
}

std::vector<ScreenName> FakeDisplayServer::screenNames() {
  std::lock_guard lock(lock_);
  std::vector<ScreenName> out;
  for (const auto& d : displays_)
    if (d.name) out.push_back({d.id, *d.name});
  return out;
}

uint32_t FakeDisplayServer::mainDisplayID() {
  std::lock_guard lock(lock_);
  for (const auto& d : displays_)
    if (d.main) return d.id;
  return displays_.empty() ? 0 : displays_.front().id;
}

std::vector<ScreenBounds> FakeDisplayServer::activeDisplays() {
  std::lock_guard lock(lock_);
  std::vector<ScreenBounds> out;
  for (const auto& d : displays_) out.push_back({d.id, d.bounds});
  return out;
}

std::optional<DisplayMode> FakeDisplayServer::displayMode(uint32_t displayID) {
  std::lock_guard lock(lock_);
  for (const auto& d : displays_)
    if (d.id == displayID) return d.mode;
  return std::nullopt;
}

Rect FakeDisplayServer::displayBounds(uint32_t displayID) {
  std::lock_guard lock(lock_);
  for (const auto& d : displays_)
    if (d.id == displayID) return d.bounds;
  return {};
}

void FakeDisplayImageSource::setImage(uint32_t displayID, PixelBufferRef image) {
  std::lock_guard lock(lock_);
  images_[displayID] = std::move(image);
}
void FakeDisplayImageSource::setPointer(std::optional<Point> location) {
  std::lock_guard lock(lock_);
  pointer_ = location;
}
void FakeDisplayImageSource::setCursor(std::optional<CursorImage> cursor) {
  std::lock_guard lock(lock_);
  cursor_ = std::move(cursor);
}
int FakeDisplayImageSource::imagesTaken() const {
  std::lock_guard lock(lock_);
  return imagesTaken_;
}
int FakeDisplayImageSource::cursorReads() const {
  std::lock_guard lock(lock_);
  return cursorReads_;
}

PixelBufferRef FakeDisplayImageSource::createImage(uint32_t displayID) {
  std::lock_guard lock(lock_);
  ++imagesTaken_;
  auto it = images_.find(displayID);
  if (it == images_.end() || !it->second) return nullptr;
  const auto& src = *it->second;
  auto copy = PixelBuffer::allocate(src.width(), src.height());
  std::memcpy(copy->data(), src.data(), src.byteCount());
  return copy;
}

std::optional<Point> FakeDisplayImageSource::pointerLocation() {
  std::lock_guard lock(lock_);
  return pointer_;
}

std::optional<CursorImage> FakeDisplayImageSource::currentCursor() {
  std::lock_guard lock(lock_);
  ++cursorReads_;
  return cursor_;
}

std::optional<std::string> FakeAudioSource::start(std::shared_ptr<Executor> queue, Handler handler) {
  std::lock_guard lock(lock_);
  if (failStart) return failStart;
  queue_ = std::move(queue);
  handler_ = std::move(handler);
  return std::nullopt;
}

void FakeAudioSource::stop() {
  std::lock_guard lock(lock_);
  queue_.reset();
  handler_ = nullptr;
}

bool FakeAudioSource::running() const {
  std::lock_guard lock(lock_);
  return queue_ != nullptr;
}

void FakeAudioSource::emit(const AudioSample& sample) {
  std::lock_guard lock(lock_);
  if (!queue_) return;
  auto handler = handler_;
  queue_->post([handler, sample] { handler(sample); });
}

namespace {
// What the owner holds: stops the shared source when let go.
class FakeAudioSourceHandle final : public SystemAudioSource {
 public:
  explicit FakeAudioSourceHandle(std::shared_ptr<FakeAudioSource> s) : source_(std::move(s)) {}
  ~FakeAudioSourceHandle() override { source_->stop(); }
  std::optional<std::string> start(std::shared_ptr<Executor> queue, Handler handler) override {
    return source_->start(std::move(queue), std::move(handler));
  }
  void stop() override { source_->stop(); }

 private:
  std::shared_ptr<FakeAudioSource> source_;
};
}  // namespace

std::unique_ptr<SystemAudioSource> FakeAudioSourceFactory::makeSource() {
  auto source = std::make_shared<FakeAudioSource>();
  std::lock_guard lock(lock_);
  made_.push_back(source);
  return std::make_unique<FakeAudioSourceHandle>(source);
}

std::vector<std::shared_ptr<FakeAudioSource>> FakeAudioSourceFactory::sources() const {
  std::lock_guard lock(lock_);
  return made_;
}

FakeScreenStream::FakeScreenStream(ContentFilter filter, StreamConfiguration configuration,
                                   std::weak_ptr<ScreenStreamOutput> output)
    : filter_(std::move(filter)), configuration_(configuration), output_(std::move(output)) {}

Expected<void> FakeScreenStream::addPictureOutput(std::shared_ptr<Executor> queue) {
  std::lock_guard lock(lock_);
  if (failAddPictureOutput) return unexpected(*failAddPictureOutput);
  pictureQueue_ = std::move(queue);
  return {};
}

Expected<void> FakeScreenStream::addAudioOutput(std::shared_ptr<Executor> queue) {
  std::lock_guard lock(lock_);
  audioQueue_ = std::move(queue);
  return {};
}

Expected<void> FakeScreenStream::startCapture() {
  if (onOperation) onOperation("startCapture");
  {
    std::lock_guard lock(lock_);
    if (failStart) return unexpected(*failStart);
    running_ = true;
  }
  if (autoColor) emitPicture(*autoColor);
  return {};
}

Expected<void> FakeScreenStream::stopCapture() {
  if (onOperation) onOperation("stopCapture");
  std::lock_guard lock(lock_);
  running_ = false;
  return {};
}

Expected<void> FakeScreenStream::updateConfiguration(const StreamConfiguration& configuration) {
  if (onOperation) onOperation("updateConfiguration");
  std::lock_guard lock(lock_);
  ++configurationUpdates_;
  if (failUpdateConfiguration) return unexpected(*failUpdateConfiguration);
  configuration_ = configuration;
  return {};
}

Expected<void> FakeScreenStream::updateContentFilter(const ContentFilter& filter) {
  if (onOperation) onOperation("updateContentFilter");
  std::lock_guard lock(lock_);
  filterUpdates_.push_back(filter);
  filter_ = filter;
  return {};
}

bool FakeScreenStream::running() const {
  std::lock_guard lock(lock_);
  return running_;
}
bool FakeScreenStream::hasAudioOutput() const {
  std::lock_guard lock(lock_);
  return audioQueue_ != nullptr;
}
ContentFilter FakeScreenStream::filter() const {
  std::lock_guard lock(lock_);
  return filter_;
}
StreamConfiguration FakeScreenStream::configuration() const {
  std::lock_guard lock(lock_);
  return configuration_;
}
int FakeScreenStream::configurationUpdates() const {
  std::lock_guard lock(lock_);
  return configurationUpdates_;
}
std::vector<ContentFilter> FakeScreenStream::filterUpdates() const {
  std::lock_guard lock(lock_);
  return filterUpdates_;
}

void FakeScreenStream::emit(PictureSample sample) {
  std::lock_guard lock(lock_);
  if (!running_ || !pictureQueue_) return;
  auto self = shared_from_this();
  pictureQueue_->post([self, output = output_, sample = std::move(sample)] {
    if (auto o = output.lock()) o->streamDidOutputPicture(*self, sample);
  });
}

void FakeScreenStream::emitPicture(uint32_t rgb, std::optional<int> status, int64_t ns) {
  auto config = configuration();
  PictureSample sample;
  sample.status = status;
  sample.buffer = solidPicture(config.width, config.height, rgb);
  sample.presentationNs = ns;
  {
    std::lock_guard lock(lock_);
    if (pictureQueue_) sample.buffer->setCaptureTime(pictureQueue_->now());
  }
  emit(std::move(sample));
}

void FakeScreenStream::emitAudio(const AudioSample& sample) {
  std::lock_guard lock(lock_);
  if (!running_ || !audioQueue_) return;
  auto self = shared_from_this();
  audioQueue_->post([self, output = output_, sample] {
    if (auto o = output.lock()) o->streamDidOutputAudio(*self, sample);
  });
}

void FakeScreenStream::emitStop(const std::string& error) {
  std::weak_ptr<ScreenStreamOutput> output;
  {
    std::lock_guard lock(lock_);
    running_ = false;
    output = output_;
  }
  if (auto o = output.lock()) o->streamDidStop(*this, error);
}

std::shared_ptr<ScreenStream> FakeScreenStreamFactory::makeStream(const ContentFilter& filter,
                                                                  const StreamConfiguration& configuration,
                                                                  std::weak_ptr<ScreenStreamOutput> output) {
  auto stream = std::make_shared<FakeScreenStream>(filter, configuration, std::move(output));
  {
    std::lock_guard lock(lock_);
    if (auto it = autoColors_.find(filter.displayID); it != autoColors_.end()) stream->autoColor = it->second;
    if (auto it = startFailures_.find(filter.displayID); it != startFailures_.end()) stream->failStart = it->second;
    stream->onOperation = onOperation;
    streams_.push_back(stream);
  }
  if (onMake) onMake(*stream);
  return stream;
}

std::vector<std::shared_ptr<FakeScreenStream>> FakeScreenStreamFactory::streams() const {
  std::lock_guard lock(lock_);
  return streams_;
}

std::shared_ptr<FakeScreenStream> FakeScreenStreamFactory::last() const {
  std::lock_guard lock(lock_);
  return streams_.empty() ? nullptr : streams_.back();
}

std::vector<std::shared_ptr<FakeScreenStream>> FakeScreenStreamFactory::running() const {
  std::vector<std::shared_ptr<FakeScreenStream>> out;
  for (auto& s : streams())
    if (s->running()) out.push_back(s);
  return out;
}

void FakeScreenStreamFactory::setAutoColor(uint32_t displayID, uint32_t rgb) {
  std::lock_guard lock(lock_);
  autoColors_[displayID] = rgb;
}

void FakeScreenStreamFactory::setStartFailure(uint32_t displayID, std::optional<std::string> error) {
  std::lock_guard lock(lock_);
  if (error)
    startFailures_[displayID] = *error;
  else
    startFailures_.erase(displayID);
}

FakeCapturePlatform::FakeCapturePlatform()
    : displays(std::make_shared<FakeDisplayServer>()),
      streams(std::make_shared<FakeScreenStreamFactory>()),
      images(std::make_shared<FakeDisplayImageSource>()),
      audio(std::make_shared<FakeAudioSourceFactory>()),
      info(std::make_shared<FakePlatformInfo>()),
      platform(std::make_shared<CapturePlatform>()) {
  platform->displays = displays;
  platform->streams = streams;
  platform->images = images;
  platform->audio = audio;
  platform->info = info;
}

PixelBufferRef solidPicture(int width, int height, uint32_t rgb) {
  auto p = PixelBuffer::allocate(width, height);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(p->row(y));
    std::fill(row, row + width, rgb);
  }
  return p;
}

uint32_t pixelAt(const PixelBuffer& picture, int x, int y) {
  uint32_t v;
  std::memcpy(&v, picture.row(y) + x * 4, 4);
  return v & 0x00ffffff;
}

}  // namespace tessaly::test
