#pragma once
// The platform backends that capture runs on, bundled. Production uses the
// system's (X11 and PulseAudio on Linux); tests install fakes, or X11
// backends bound to a private X server, with setShared().

#include <memory>

#include "TessalyCore/Platform/DisplayImageSource.h"
#include "TessalyCore/Platform/DisplayServer.h"
#include "TessalyCore/Platform/PlatformInfo.h"
#include "TessalyCore/Platform/ScreenStream.h"
#include "TessalyCore/Platform/SystemAudioSource.h"

namespace tessaly {

struct CapturePlatform {
  std::shared_ptr<DisplayServer> displays;
  std::shared_ptr<ScreenStreamFactory> streams;
  std::shared_ptr<DisplayImageSource> images;
  std::shared_ptr<SystemAudioSourceFactory> audio;
  std::shared_ptr<PlatformInfo> info;

  // The platform that the static display operations and new capturers use:
  // the one last installed, or the system's, made on first use.
  static std::shared_ptr<CapturePlatform> shared();
  // Installs `platform` as the shared one; null goes back to the system's.
  static void setShared(std::shared_ptr<CapturePlatform> platform);
};

}  // namespace tessaly
