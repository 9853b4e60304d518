#pragma once
// System sound from PulseAudio (or PipeWire's PulseAudio server): records the
// monitor of the default sink, which carries what the speakers play, as
// 48 kHz stereo 32-bit float. Runs on libpulse's threaded main loop; each
// block read is copied and posted to the caller's queue.
//
// Connecting waits at most the source's time-out: a server that takes the
// connection and then never answers fails the start (or the reachability
// check) instead of holding up the caller.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TessalyCore/Platform/SystemAudioSource.h"

namespace tessaly {

class SystemAudioSourcePulse final : public SystemAudioSource {
 public:
  static constexpr std::chrono::milliseconds defaultTimeout{2000};

  // `server`: nothing means the default server. `timeout` bounds each start.
  explicit SystemAudioSourcePulse(std::optional<std::string> server = std::nullopt,
                                  std::chrono::milliseconds timeout = defaultTimeout);
  ~SystemAudioSourcePulse() override;

  std::optional<std::string> start(std::shared_ptr<Executor> queue, Handler handler) override;
  void stop() override;

  // Whether a server answers within `timeout` (connects and disconnects once).
  static bool serverReachable(const std::optional<std::string>& server = std::nullopt,
                              std::chrono::milliseconds timeout = defaultTimeout);

 private:
  struct Session;
  const std::optional<std::string> server_;
  const std::chrono::milliseconds timeout_;
  std::mutex lock_;  // start and stop
  std::unique_ptr<Session> session_;
};

class SystemAudioSourceFactoryPulse final : public SystemAudioSourceFactory {
 public:
  explicit SystemAudioSourceFactoryPulse(
      std::optional<std::string> server = std::nullopt,
      std::chrono::milliseconds timeout = SystemAudioSourcePulse::defaultTimeout)
      : server_(std::move(server)), timeout_(timeout) {}
  std::unique_ptr<SystemAudioSource> makeSource() override {
    return std::make_unique<SystemAudioSourcePulse>(server_, timeout_);
  }

 private:
  std::optional<std::string> server_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tessaly
