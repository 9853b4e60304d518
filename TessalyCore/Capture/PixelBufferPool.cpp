#include "TessalyCore/Capture/PixelBufferPool.h"

#include <new>

namespace tessaly {

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(int width, int height, size_t minimumBufferCount) {
  if (width <= 0 || height <= 0 || width > 32768 || height > 32768) return nullptr;
  std::shared_ptr<PixelBufferPool> pool(new PixelBufferPool());
  pool->width_ = width;
  pool->height_ = height;
  pool->state_ = std::make_shared<State>();
  const size_t bytes = static_cast<size_t>(width) * 4 * static_cast<size_t>(height);
  for (size_t i = 0; i < minimumBufferCount && i < maximumBufferCount; ++i) {
    std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[bytes]());
    if (!storage) return nullptr;
    pool->state_->free.push_back(std::move(storage));
    ++pool->state_->total;
  }
  return pool;
}

PixelBufferRef PixelBufferPool::take() {
  std::unique_ptr<uint8_t[]> storage;
  {
    std::lock_guard lock(state_->lock);
    if (!state_->free.empty()) {
      storage = std::move(state_->free.back());
      state_->free.pop_back();
    } else if (state_->total < maximumBufferCount) {
      storage.reset(new (std::nothrow) uint8_t[static_cast<size_t>(width_) * 4 * static_cast<size_t>(height_)]());
      if (!storage) return nullptr;
      ++state_->total;
    } else {
      return nullptr;
    }
  }
  uint8_t* data = storage.get();
  std::weak_ptr<State> weak = state_;
  // The storage travels in the release step: back to the pool, or freed
  // when the pool is gone.
  auto holder = std::make_shared<std::unique_ptr<uint8_t[]>>(std::move(storage));
  return PixelBuffer::wrap(data, width_, height_, width_ * 4, PixelFormat::BGRx, [weak, holder] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->lock);
      state->free.push_back(std::move(*holder));
    }
  });
}

size_t PixelBufferPool::bufferCount() const {
  std::lock_guard lock(state_->lock);
  return state_->total;
}

}  // namespace tessaly
