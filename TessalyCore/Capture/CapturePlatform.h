#pragma once
// The platform backends that capture runs on (CaptureBackends), with the
// queries that read them. Every capture object is given the one it runs on.
//
// The queries may be called from any thread; each blocks only for the
// round trips to the display server that it needs.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "TessalyCore/Platform/CaptureError.h"
#include "TessalyCore/Capture/CapturePath.h"
#include "TessalyCore/Capture/ScreenLayout.h"
#include "TessalyCore/Platform/CaptureBackends.h"
#include "TessalyCore/Protocol/DisplayInfo.h"
#include "TessalyCore/Support/Geometry.h"

namespace tessaly {

struct CapturePlatform : CaptureBackends {
  static std::shared_ptr<CapturePlatform> make(CaptureBackends backends) {
    return std::make_shared<CapturePlatform>(std::move(backends));
  }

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
