#pragma once
// System sound from PulseAudio (or PipeWire's PulseAudio server): records the
// monitor of the default sink, which carries what the speakers play, as
// 48 kHz stereo 32-bit float. Runs on libpulse's threaded main loop; each
// block read is copied and posted to the caller's queue.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TessalyCore/Platform/SystemAudioSource.h"

namespace tessaly {

class SystemAudioSourcePulse final : public SystemAudioSource {
 public:
  // `server`: nothing means the default server.
  explicit SystemAudioSourcePulse(std::optional<std::string> server = std::nullopt);
  ~SystemAudioSourcePulse() override;

  std::optional<std::string> start(std::shared_ptr<Executor> queue, Handler handler) override;
  void stop() override;

  // Whether a server answers (connects and disconnects once).
  static bool serverReachable(const std::optional<std::string>& server = std::nullopt);

 private:
  struct Session;
  const std::optional<std::string> server_;
  std::mutex lock_;  // start and stop
  std::unique_ptr<Session> session_;
};

class SystemAudioSourceFactoryPulse final : public SystemAudioSourceFactory {
 public:
  explicit SystemAudioSourceFactoryPulse(std::optional<std::string> server = std::nullopt) : server_(std::move(server)) {}
  std::unique_ptr<SystemAudioSource> makeSource() override {
    return std::make_unique<SystemAudioSourcePulse>(server_);
  }

 private:
  std::optional<std::string> server_;
};

}  // namespace tessaly
