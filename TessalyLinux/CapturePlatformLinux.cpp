// The capture backends of a Linux desktop: X11 for pictures, PulseAudio for
// system sound.
#include <mutex>

#include "TessalyLinux/ConnectionX11.h"
#include "TessalyLinux/DisplayImageSourceX11.h"
#include "TessalyLinux/DisplayServerX11.h"
#include "TessalyLinux/ScreenStreamX11.h"
#include "TessalyLinux/SystemAudioSourcePulse.h"
#include "TessalyCore/Platform/SystemCaptureBackends.h"

namespace tessaly {

namespace {
// The change-driven stream needs MIT-SHM, DAMAGE and XFIXES on the server;
// sound needs a PulseAudio server. Each answer is kept once it was obtained.
// The desktop picture is the root window's background (or a desktop window
// the server does not tell from others), so no capture can leave it out.
class PlatformInfoLinux final : public PlatformInfo {
 public:
  explicit PlatformInfoLinux(std::optional<std::string> displayName) : displayName_(std::move(displayName)) {}

  bool modernCapture() const override {
    std::lock_guard lock(lock_);
    if (!modern_) {
      auto c = x11::Connection::open(displayName_);
      if (!c) return false;
      modern_ = c->hasShm() && c->hasDamage() && c->hasFixes();
    }
    return *modern_;
  }

  bool canCaptureAudio() const override {
    std::lock_guard lock(lock_);
    if (!audio_) audio_ = SystemAudioSourcePulse::serverReachable();
    return *audio_;
  }

  bool canLeaveWallpaperOut() const override { return false; }

 private:
  const std::optional<std::string> displayName_;
  mutable std::mutex lock_;
  mutable std::optional<bool> modern_;
  mutable std::optional<bool> audio_;
};
}  // namespace

CaptureBackends makeSystemCaptureBackends(std::optional<std::string> displayName) {
  CaptureBackends backends;
  backends.displays = std::make_shared<DisplayServerX11>(displayName);
  backends.images = std::make_shared<DisplayImageSourceX11>(displayName);
  backends.audio = std::make_shared<SystemAudioSourceFactoryPulse>();
  backends.streams = std::make_shared<ScreenStreamFactoryX11>(displayName, backends.audio);
  backends.info = std::make_shared<PlatformInfoLinux>(displayName);
  return backends;
}

}  // namespace tessaly
