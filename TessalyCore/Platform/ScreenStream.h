#pragma once
// The seam of the primary capture path: a stream of pictures of one display
// (and, where the platform can, the system's sound) that delivers only when
// the screen changed. The Linux backend grabs with MIT-SHM, driven by XDamage
// (TessalyLinux/ScreenStreamX11); tests use a scripted fake.
//
// Threads: pictures arrive on the picture queue and sound on the audio queue
// given to the stream; a stop by itself is reported on the stream's own
// thread. The operations may be called from any thread except from inside
// those calls; startCapture() and stopCapture() block until done.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Platform/AudioSample.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/Support/Expected.h"
#include "TessalyCore/Support/PixelBuffer.h"

namespace tessaly {

// The status a stream gives a picture.
enum class FrameStatus : int { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

struct PictureSample {
  bool valid = true;
  std::optional<int> status;  // a FrameStatus value; nothing: the sample carries none
  PixelBufferRef buffer;      // the stream's own buffer, stamped with its capture time; null: no picture
  int64_t presentationNs = 0;
};

struct StreamConfiguration {
  int width = 0;  // picture size in pixels
  int height = 0;
  Duration minimumFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 30);
  bool showsCursor = true;
  int queueDepth = 5;  // buffers the stream may have out at once
  bool capturesAudio = false;
  bool excludesCurrentProcessAudio = true;
  int sampleRate = 48000;
  int channelCount = 2;
  bool operator==(const StreamConfiguration&) const = default;
};

// What a stream shows: one display, without some windows.
struct ContentFilter {
  uint32_t displayID = 0;
  std::vector<uint32_t> excludedWindowIDs;
  bool operator==(const ContentFilter&) const = default;
};

class ScreenStream;

// Receives what a stream produces.
class ScreenStreamOutput {
 public:
  virtual ~ScreenStreamOutput() = default;
  virtual void streamDidOutputPicture(ScreenStream& stream, const PictureSample& sample) = 0;
  virtual void streamDidOutputAudio(ScreenStream& stream, const AudioSample& sample) = 0;
  // The stream stopped by itself; `error` says why.
  virtual void streamDidStop(ScreenStream& stream, const std::string& error) = 0;
};

class ScreenStream {
 public:
  virtual ~ScreenStream() = default;
  // Each fails with the error's text.
  virtual Expected<void> addPictureOutput(std::shared_ptr<Executor> queue) = 0;
  virtual Expected<void> addAudioOutput(std::shared_ptr<Executor> queue) = 0;
  virtual Expected<void> startCapture() = 0;
  virtual Expected<void> stopCapture() = 0;
  virtual Expected<void> updateConfiguration(const StreamConfiguration& configuration) = 0;
  virtual Expected<void> updateContentFilter(const ContentFilter& filter) = 0;
};

class ScreenStreamFactory {
 public:
  virtual ~ScreenStreamFactory() = default;
  // A stream that has not started yet; null when none can be made.
  virtual std::shared_ptr<ScreenStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                                   std::weak_ptr<ScreenStreamOutput> output) = 0;
};

}  // namespace tessaly
