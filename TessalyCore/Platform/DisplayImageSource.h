#pragma once
// The seam of the fallback capturer: one still image of a display, the
// pointer's position and the pointer's image. The Linux backend grabs the
// X root window with MIT-SHM (TessalyLinux/DisplayImageSourceX11).
//
// Every operation may be called from any thread; each blocks for one round
// trip to the server at most.

#include <cstdint>
#include <optional>

#include "TessalyCore/Platform/PointerSource.h"
#include "TessalyCore/Support/PixelBuffer.h"
#include "TessalyCore/Support/Geometry.h"

namespace tessaly {

class DisplayImageSource {
 public:
  virtual ~DisplayImageSource() = default;
  // The display's current picture at its full pixel size (BGRx); null when
  // it cannot be taken (for example the display went away). The buffer is
  // the caller's until it lets go of it.
  virtual PixelBufferRef createImage(uint32_t displayID) = 0;
  // The pointer's position in the global display space (points).
  virtual std::optional<Point> pointerLocation() = 0;
  // The pointer's current image.
  virtual std::optional<CursorImage> currentCursor() = 0;
};

}  // namespace tessaly
