#pragma once
// One captured picture: a reference-counted block of pixels shared, without
// copying, between capture, the frame holders and the video encoder. A buffer
// is written only by whoever produced it, before it is handed on; from then on
// it is read-only, the capture time included.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace tessaly {

enum class PixelFormat : uint8_t {
  BGRx,  // 32 bits per pixel, bytes B, G, R, unused (X11's 24-bit depth layout)
};

class PixelBuffer {
 public:
  // A buffer with its own storage; stride is 4 x width. Pixels are zeroed.
  static std::shared_ptr<PixelBuffer> allocate(int width, int height, PixelFormat format = PixelFormat::BGRx);
  // A buffer over memory owned elsewhere (a shared-memory segment, a pool
  // slot); `release` runs once the last reference goes.
  static std::shared_ptr<PixelBuffer> wrap(uint8_t* data, int width, int height, int stride, PixelFormat format,
                                           std::function<void()> release);

  ~PixelBuffer();
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return stride_; }
  PixelFormat format() const { return format_; }
  size_t byteCount() const { return static_cast<size_t>(stride_) * static_cast<size_t>(height_); }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  uint8_t* row(int y) { return data_ + static_cast<size_t>(y) * stride_; }
  const uint8_t* row(int y) const { return data_ + static_cast<size_t>(y) * stride_; }

  // When the pixels were taken from the screen, on the producer's monotonic
  // clock (an executor's now()); the clock's epoch when unknown. The producer
  // sets it before handing the buffer on, so every later stage (capturer,
  // frame sinks, encoder) can tell how long the picture has been under way.
  std::chrono::steady_clock::time_point captureTime() const { return captureTime_; }
  void setCaptureTime(std::chrono::steady_clock::time_point time) { captureTime_ = time; }

 private:
  PixelBuffer() = default;
  uint8_t* data_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int stride_ = 0;
  PixelFormat format_ = PixelFormat::BGRx;
  std::chrono::steady_clock::time_point captureTime_{};
  std::unique_ptr<uint8_t[]> owned_;
  std::function<void()> release_;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

}  // namespace tessaly
