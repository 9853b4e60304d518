/*
 * Holds at most one frame under a mutex; store and clear move the old frame into a local declared
 * before the lock guard, so its buffer is released only after the lock is dropped.
 */
#include "TessalyCore/WebRTC/HeldFrame.h"

namespace tessaly {

void HeldFrame::store(const PixelBufferRef& buffer, int64_t ns) {
  std::optional<Frame> previous;  // released after the lock
  std::lock_guard lock(lock_);
  previous = std::move(frame_);
  frame_ = Frame{buffer, ns};
}

std::optional<HeldFrame::Frame> HeldFrame::take() {
  std::lock_guard lock(lock_);
  std::optional<Frame> out = std::move(frame_);
  frame_.reset();
  return out;
}

std::optional<HeldFrame::Frame> HeldFrame::latest() const {
  std::lock_guard lock(lock_);
  return frame_;
}

void HeldFrame::clear() {
  std::optional<Frame> previous;
  std::lock_guard lock(lock_);
  previous = std::move(frame_);
  frame_.reset();
}

}  // namespace tessaly
