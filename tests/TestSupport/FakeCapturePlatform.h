#pragma once
// Scripted capture backends: displays, still images, the pointer, system
// sound and the platform facts, all set by the test. Thread-safe, so
// capture threads and the test can use them at once.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Capture/CapturePlatform.h"

namespace tessaly::test {

struct FakeDisplay {
  uint32_t id = 0;
  std::optional<std::string> name;
  Rect bounds;                      // global, points
  std::optional<DisplayMode> mode;  // pixel size; nothing: no mode
  bool main = false;
  bool shareable = true;            // listed by the shareable content
};

class FakeDisplayServer final : public DisplayServer {
 public:
  void setDisplays(std::vector<FakeDisplay> displays);
  void setAllowed(bool allowed);
  void setContentError(std::optional<std::string> error);
  void setWindows(std::vector<ShareableWindow> windows);
  int contentQueries() const;

  bool screenCaptureAllowed() override;
  CaptureResult<ShareableContent> shareableContent() override;
  std::vector<ScreenName> screenNames() override;
  uint32_t mainDisplayID() override;
  std::vector<ScreenBounds> activeDisplays() override;
  std::optional<DisplayMode> displayMode(uint32_t displayID) override;
  Rect displayBounds(uint32_t displayID) override;
  int32_t desktopIconWindowLevel() override { return -2147483603; }

 private:
  mutable std::mutex lock_;
  std::vector<FakeDisplay> displays_;
  bool allowed_ = true;
  std::optional<std::string> contentError_;
  std::vector<ShareableWindow> windows_;
  int contentQueries_ = 0;
};

class FakeDisplayImageSource final : public DisplayImageSource {
 public:
  // The picture createImage() gives for a display (a fresh copy each call);
  // null: the image cannot be taken.
  void setImage(uint32_t displayID, PixelBufferRef image);
  void setPointer(std::optional<Point> location);
  void setCursor(std::optional<CursorImage> cursor);
  int imagesTaken() const;
  int cursorReads() const;

  PixelBufferRef createImage(uint32_t displayID) override;
  std::optional<Point> pointerLocation() override;
  std::optional<CursorImage> currentCursor() override;

 private:
  mutable std::mutex lock_;
  std::map<uint32_t, PixelBufferRef> images_;
  std::optional<Point> pointer_;
  std::optional<CursorImage> cursor_;
  int imagesTaken_ = 0;
  int cursorReads_ = 0;
};

class FakePlatformInfo final : public PlatformInfo {
 public:
  std::atomic<bool> modern{true};
  std::atomic<bool> audio{true};
  std::atomic<bool> wallpaper{true};
  bool modernCapture() const override { return modern.load(); }
  bool canCaptureAudio() const override { return audio.load(); }
  bool canLeaveWallpaperOut() const override { return wallpaper.load(); }
};

// A source of system sound that the test feeds by hand.
class FakeAudioSource final : public SystemAudioSource {
 public:
  std::optional<std::string> start(std::shared_ptr<Executor> queue, Handler handler) override;
  void stop() override;
  bool running() const;
  // Posts one sample to the handler's queue, when running.
  void emit(const AudioSample& sample);

  std::optional<std::string> failStart;

 private:
  mutable std::mutex lock_;
  std::shared_ptr<Executor> queue_;
  Handler handler_;
};

class FakeAudioSourceFactory final : public SystemAudioSourceFactory {
 public:
  std::unique_ptr<SystemAudioSource> makeSource() override;
  // Every source made so far; each stays here after its owner let it go
  // (stopped then).
  std::vector<std::shared_ptr<FakeAudioSource>> sources() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<FakeAudioSource>> made_;
};

// A stream the test drives: it records what the capturer asks of it and
// delivers the samples the test emits (on the capturer's queues).
class FakeScreenStream final : public ScreenStream, public std::enable_shared_from_this<FakeScreenStream> {
 public:
  FakeScreenStream(ContentFilter filter, StreamConfiguration configuration, std::weak_ptr<ScreenStreamOutput> output);

  Expected<void> addPictureOutput(std::shared_ptr<Executor> queue) override;
  Expected<void> addAudioOutput(std::shared_ptr<Executor> queue) override;
  Expected<void> startCapture() override;
  Expected<void> stopCapture() override;
  Expected<void> updateConfiguration(const StreamConfiguration& configuration) override;
  Expected<void> updateContentFilter(const ContentFilter& filter) override;

  bool running() const;
  bool hasAudioOutput() const;
  ContentFilter filter() const;
  StreamConfiguration configuration() const;
  int configurationUpdates() const;
  std::vector<ContentFilter> filterUpdates() const;

  // Posts a sample to the picture queue (while running).
  void emit(PictureSample sample);
  // A complete picture of the configured size in one colour.
  void emitPicture(uint32_t rgb, std::optional<int> status = 0, int64_t ns = 0);
  void emitAudio(const AudioSample& sample);
  // Reports a stop by itself, on the calling thread.
  void emitStop(const std::string& error);

  // Set before the capturer uses the stream.
  // Called first in startCapture, stopCapture, updateConfiguration and
  // updateContentFilter with the operation's name, outside the stream's
  // lock: a test can hold an operation there.
  std::function<void(const std::string& operation)> onOperation;
  std::optional<std::string> failAddPictureOutput;
  std::optional<std::string> failStart;
  std::optional<std::string> failUpdateConfiguration;
  // A started stream sends one picture of this colour at once.
  std::optional<uint32_t> autoColor;

 private:
  mutable std::mutex lock_;
  ContentFilter filter_;
  StreamConfiguration configuration_;
  std::weak_ptr<ScreenStreamOutput> output_;
  std::shared_ptr<Executor> pictureQueue_;
  std::shared_ptr<Executor> audioQueue_;
  bool running_ = false;
  int configurationUpdates_ = 0;
  std::vector<ContentFilter> filterUpdates_;
};

class FakeScreenStreamFactory final : public ScreenStreamFactory {
 public:
  std::shared_ptr<ScreenStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                           std::weak_ptr<ScreenStreamOutput> output) override;
  std::vector<std::shared_ptr<FakeScreenStream>> streams() const;
  std::shared_ptr<FakeScreenStream> last() const;
  // Streams that run now.
  std::vector<std::shared_ptr<FakeScreenStream>> running() const;
  // Streams of this display send one picture of this colour when started.
  void setAutoColor(uint32_t displayID, uint32_t rgb);
  // Streams of this display fail to start with this error.
  void setStartFailure(uint32_t displayID, std::optional<std::string> error);
  // Called (outside the factory's lock) with each stream as it is made.
  std::function<void(FakeScreenStream&)> onMake;
  // Given to each stream made from now on (see FakeScreenStream::onOperation).
  std::function<void(const std::string& operation)> onOperation;

 private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<FakeScreenStream>> streams_;
  std::map<uint32_t, uint32_t> autoColors_;
  std::map<uint32_t, std::string> startFailures_;
};

// All fakes bundled, with the CapturePlatform that uses them.
struct FakeCapturePlatform {
  FakeCapturePlatform();
  std::shared_ptr<FakeDisplayServer> displays;
  std::shared_ptr<FakeScreenStreamFactory> streams;
  std::shared_ptr<FakeDisplayImageSource> images;
  std::shared_ptr<FakeAudioSourceFactory> audio;
  std::shared_ptr<FakePlatformInfo> info;
  std::shared_ptr<CapturePlatform> platform;
};

// A BGRx picture filled with one colour (0x00RRGGBB).
PixelBufferRef solidPicture(int width, int height, uint32_t rgb);
// The pixel at (x, y) as 0x00RRGGBB.
uint32_t pixelAt(const PixelBuffer& picture, int x, int y);

}  // namespace tessaly::test
