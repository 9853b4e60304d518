#include "TessalyCore/Support/PixelBuffer.h"

#include <stdexcept>

namespace tessaly {

std::shared_ptr<PixelBuffer> PixelBuffer::allocate(int width, int height, PixelFormat format) {
  if (width <= 0 || height <= 0 || width > 32768 || height > 32768) throw std::invalid_argument("bad picture size");
  std::shared_ptr<PixelBuffer> b(new PixelBuffer());
  b->width_ = width;
  b->height_ = height;
  b->stride_ = width * 4;
  b->format_ = format;
  b->owned_.reset(new uint8_t[b->byteCount()]());
  b->data_ = b->owned_.get();
  return b;
}

std::shared_ptr<PixelBuffer> PixelBuffer::wrap(uint8_t* data, int width, int height, int stride, PixelFormat format,
                                               std::function<void()> release) {
  std::shared_ptr<PixelBuffer> b(new PixelBuffer());
  b->data_ = data;
  b->width_ = width;
  b->height_ = height;
  b->stride_ = stride;
  b->format_ = format;
  b->release_ = std::move(release);
  return b;
}

PixelBuffer::~PixelBuffer() {
  if (release_) release_();
}

}  // namespace tessaly
