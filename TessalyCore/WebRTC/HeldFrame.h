#pragma once
// The newest picture captured, before a viewer is let in and while viewers
// watch, so that a viewer gets a picture at once when admitted even when
// the screen stands still. Holds at most one; storing replaces (and
// releases) the previous one. Every operation is one locked step.

#include <cstdint>
#include <mutex>
#include <optional>

#include "TessalyCore/Support/PixelBuffer.h"

namespace tessaly {

class HeldFrame {
 public:
  struct Frame {
    PixelBufferRef buffer;
    int64_t ns = 0;
  };

  void store(const PixelBufferRef& buffer, int64_t ns);
  // The held frame, emptying the holder in the same step.
  std::optional<Frame> take();
  // The held frame, left in the holder.
  std::optional<Frame> latest() const;
  void clear();

 private:
  mutable std::mutex lock_;
  std::optional<Frame> frame_;
};

}  // namespace tessaly
