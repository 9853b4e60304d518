#pragma once
// The platform backends that capture runs on, bundled: the display server,
// the screen streams, the display pictures, system sound and the facts of
// the platform. Production builds the system's (makeSystemCaptureBackends);
// tests build fakes, or X11 backends bound to a private X server.

#include <memory>

#include "TessalyCore/Platform/DisplayImageSource.h"
#include "TessalyCore/Platform/DisplayServer.h"
#include "TessalyCore/Platform/PlatformInfo.h"
#include "TessalyCore/Platform/ScreenStream.h"
#include "TessalyCore/Platform/SystemAudioSource.h"

namespace tessaly {

struct CaptureBackends {
  std::shared_ptr<DisplayServer> displays;
  std::shared_ptr<ScreenStreamFactory> streams;
  std::shared_ptr<DisplayImageSource> images;
  std::shared_ptr<SystemAudioSourceFactory> audio;
  std::shared_ptr<PlatformInfo> info;
};

}  // namespace tessaly
