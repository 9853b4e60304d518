#pragma once
// The fallback capturer's seam over X11: MIT-SHM grabs of a monitor's area of
// the root window, the pointer from XQueryPointer and its image from XFixes.
// Windows marked as never to be captured (the black screen's covers) are
// left out: while one is over the monitor, the picture is composed from the
// windows themselves (WindowComposerX11).

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Platform/DisplayImageSource.h"

namespace tessaly {

namespace x11 {
class Connection;
class ShmImage;
class WindowComposer;
}  // namespace x11

class DisplayImageSourceX11 final : public DisplayImageSource {
 public:
  explicit DisplayImageSourceX11(std::optional<std::string> displayName);
  ~DisplayImageSourceX11() override;

  PixelBufferRef createImage(uint32_t displayID) override;
  std::optional<Point> pointerLocation() override;
  std::optional<CursorImage> currentCursor() override;

 private:
  struct Slot {
    std::shared_ptr<x11::ShmImage> image;
    std::shared_ptr<std::atomic<bool>> busy;
  };
  x11::Connection* connectionLocked();

  const std::optional<std::string> displayName_;
  std::mutex lock_;  // guards everything below
  std::unique_ptr<x11::Connection> connection_;
  std::unique_ptr<x11::WindowComposer> composer_;  // of connection_; null without Composite
  // Shared-memory images, reused once the picture taken from one is let go.
  std::vector<Slot> slots_;
};

}  // namespace tessaly
