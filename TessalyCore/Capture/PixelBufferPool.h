#pragma once
// A pool of same-sized BGRx picture buffers. A buffer goes back to the pool
// when its last reference goes, wherever that happens, so pictures can be
// handed to encoders without copying and without allocating per picture.
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "TessalyCore/Support/PixelBuffer.h"

namespace tessaly {

class PixelBufferPool {
 public:
  // At most this many buffers exist at once; beyond it take() gives none.
  static constexpr size_t maximumBufferCount = 16;

  // Nothing when the size is not a valid picture size or memory runs out.
  // `minimumBufferCount` buffers are made at once.
  static std::shared_ptr<PixelBufferPool> make(int width, int height, size_t minimumBufferCount = 4);

  // A buffer holding whatever it held last, or null when the pool is
  // exhausted. The buffer returns to the pool when let go.
  PixelBufferRef take();

  int width() const { return width_; }
  int height() const { return height_; }
  // Buffers made so far.
  size_t bufferCount() const;

 private:
  struct State {
    std::mutex lock;
    std::vector<std::unique_ptr<uint8_t[]>> free;
    size_t total = 0;
  };
  PixelBufferPool() = default;
  int width_ = 0;
  int height_ = 0;
  std::shared_ptr<State> state_;
};

}  // namespace tessaly
