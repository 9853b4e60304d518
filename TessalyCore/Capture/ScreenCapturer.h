#pragma once
// Capture of one display, or of all screens together, into pictures for the
// peer link; and the display list the host offers its viewers.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "TessalyCore/Capture/CaptureError.h"
#include "TessalyCore/Platform/AudioSample.h"
#include "TessalyCore/Protocol/DisplayInfo.h"
#include "TessalyCore/Support/Geometry.h"

namespace tessaly {

class ScreenCapturer {
 public:
  // The display ID that stands for all screens together.
  static constexpr uint32_t allScreens = 0;
  // The default cap of a picture's long edge, in pixels.
  static constexpr int maxLongEdge = 3840;

  // Whether system sound can be captured with the screen.
  static bool canCaptureAudio();

  // The displays to offer, in display order, with "All screens" (ID 0) last
  // when there are two or more. Fails when the display server cannot be asked.
  static CaptureResult<std::vector<DisplayInfo>> availableDisplays();

  // The picture size for a source of that many pixels: scaled down (never
  // up) so that the long edge fits the cap, rounded, each side even and at
  // least 2.
  static std::pair<int, int> captureSize(int pixelWidth, int pixelHeight, int maxLongEdge);

  // The picture height a capture of that display would have (2160 for all
  // screens), before any per-capturer limit.
  static int capturePixelHeight(uint32_t displayID);

  // The active screens' rectangles in the global display space (points).
  static std::vector<Rect> screenRects();

  // The float samples of one audio sample, one list per channel; nothing
  // when it holds none.
  static std::optional<std::vector<std::vector<float>>> planarSamples(const AudioSample& sample);
};

}  // namespace tessaly
