#pragma once
// The seam to the system's output sound (what the speakers play, not the
// microphone). The Linux backend records the monitor of PulseAudio's default
// sink (TessalyLinux/SystemAudioSourcePulse).
//
// start() and stop() are called from the owner's threads, never from the
// handler. Samples arrive on the queue given to start(), in capture order, as
// 48 kHz stereo 32-bit float in one interleaved buffer per sample.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/Platform/AudioSample.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class SystemAudioSource {
 public:
  using Handler = std::function<void(const AudioSample&)>;
  virtual ~SystemAudioSource() = default;

  // Starts recording; nothing on success, else the error's text. A source
  // that runs is stopped first.
  virtual std::optional<std::string> start(std::shared_ptr<Executor> queue, Handler handler) = 0;
  // Stops recording. Samples already queued may still reach the handler.
  virtual void stop() = 0;
};

// Makes one source per capture.
class SystemAudioSourceFactory {
 public:
  virtual ~SystemAudioSourceFactory() = default;
  virtual std::unique_ptr<SystemAudioSource> makeSource() = 0;
};

}  // namespace tessaly
