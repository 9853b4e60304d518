#pragma once
// The platform backends that capture runs on, bundled, with the queries that
// read them. Production builds the system's (X11 and PulseAudio on Linux,
// makeSystemCapturePlatform()); tests build fakes, or X11 backends bound to
// a private X server. Every capture object is given the one it runs on.
//
// The queries may be called from any thread; each blocks only for the
// round trips to the display server that it needs.

#include <cstdint>
#include <memory>
#include <vector>

#include "TessalyCore/Platform/CaptureError.h"
#include "TessalyCore/Capture/CapturePath.h"
#include "TessalyCore/Capture/ScreenLayout.h"
#include "TessalyCore/Platform/DisplayImageSource.h"
#include "TessalyCore/Platform/DisplayServer.h"
#include "TessalyCore/Platform/PlatformInfo.h"
#include "TessalyCore/Platform/ScreenStream.h"
#include "TessalyCore/Platform/SystemAudioSource.h"
#include "TessalyCore/Protocol/DisplayInfo.h"
#include "TessalyCore/Support/Geometry.h"

namespace tessaly {

struct CapturePlatform {
  std::shared_ptr<DisplayServer> displays;
  std::shared_ptr<ScreenStreamFactory> streams;
  std::shared_ptr<DisplayImageSource> images;
  std::shared_ptr<SystemAudioSourceFactory> audio;
  std::shared_ptr<PlatformInfo> info;

  // What the capture path depends on, as probed.
  CaptureFacts facts() const;
  // Whether system sound can be captured with the screen.
  bool canCaptureAudio() const;
  // Whether the capture can leave the desktop picture out of the picture.
  bool canLeaveWallpaperOut() const;
  // The displays to offer, in display order, with "All screens" (ID 0) last
  // when there are two or more. Fails when the display server cannot be asked.
  CaptureResult<std::vector<DisplayInfo>> availableDisplays() const;
  // The picture height a capture of that display would have (2160 for all
  // screens), before any per-capturer limit.
  int capturePixelHeight(uint32_t displayID) const;
  // The active screens with their global bounds (points), in the system's
  // order: what the all-screens picture is made of.
  std::vector<ScreenBounds> activeScreens() const;
  // The active screens' rectangles in the global display space (points).
  std::vector<Rect> screenRects() const;
};

}  // namespace tessaly
