#pragma once
// The primary capture path on X11: one display (a RandR monitor) grabbed with
// MIT-SHM only when XDamage reports a change on it, at most once per frame
// interval, with the XFixes pointer drawn in. A still screen costs one idle
// thread (and, while the pointer is wanted, one pointer query per interval).
// System sound comes from a SystemAudioSource started and stopped with the
// stream.
//
// When the display changes size or place (RandR), the stream follows it:
// pictures take the new size, scaled as at the start, but never with a
// longer edge than the stream was configured with. When pictures cannot be
// taken for about a second in a row (the display went away, the server
// refuses the grab), the stream stops and reports why, as it does when the
// server goes away.
//
// Without the DAMAGE extension the stream cannot tell when the screen
// changed and sends nothing; the capturer's watchdog then lets the periodic
// fallback fill in.
//
// Windows to leave out (the content filter's, and those marked as never to
// be captured, such as the black screen's covers) are left out by composing
// the picture from the windows themselves while one of them is over the
// display (WindowComposerX11); the composer then also reports the damage of
// the windows beneath, which the root does not.
//
// Threads: one worker thread per running stream owns its X connection;
// pictures are posted to the picture queue, sound to the audio queue.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "TessalyCore/Platform/ScreenStream.h"
#include "TessalyCore/Platform/SystemAudioSource.h"

namespace tessaly {

class ScreenStreamX11 final : public ScreenStream, public std::enable_shared_from_this<ScreenStreamX11> {
 public:
  ScreenStreamX11(std::optional<std::string> displayName, ContentFilter filter, StreamConfiguration configuration,
                  std::weak_ptr<ScreenStreamOutput> output, std::unique_ptr<SystemAudioSource> audio);
  ~ScreenStreamX11() override;

  Expected<void> addPictureOutput(std::shared_ptr<Executor> queue) override;
  Expected<void> addAudioOutput(std::shared_ptr<Executor> queue) override;
  Expected<void> startCapture() override;
  Expected<void> stopCapture() override;
  Expected<void> updateConfiguration(const StreamConfiguration& configuration) override;
  Expected<void> updateContentFilter(const ContentFilter& filter) override;

 private:
  struct Worker;
  // The worker thread: touches only `worker` and reaches the stream weakly.
  static void run(std::shared_ptr<Worker> worker, std::weak_ptr<ScreenStreamX11> self);

  const std::optional<std::string> displayName_;
  std::weak_ptr<ScreenStreamOutput> output_;

  std::mutex lock_;  // everything below
  ContentFilter filter_;
  StreamConfiguration configuration_;
  std::shared_ptr<Executor> pictureQueue_;
  std::shared_ptr<Executor> audioQueue_;
  std::unique_ptr<SystemAudioSource> audio_;
  std::shared_ptr<Worker> worker_;
  std::thread thread_;
  bool started_ = false;
};

class ScreenStreamFactoryX11 final : public ScreenStreamFactory {
 public:
  ScreenStreamFactoryX11(std::optional<std::string> displayName, std::shared_ptr<SystemAudioSourceFactory> audio);
  std::shared_ptr<ScreenStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                           std::weak_ptr<ScreenStreamOutput> output) override;

 private:
  std::optional<std::string> displayName_;
  std::shared_ptr<SystemAudioSourceFactory> audio_;
};

}  // namespace tessaly
