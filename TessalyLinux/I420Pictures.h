#pragma once
// Captured pictures in the layout the video encoders take: I420 (8-bit
// 4:2:0, three planes, BT.601 limited range), made with libyuv's SIMD
// routines from the captured BGRx pixels. Where an encoder takes half the
// captured size the picture is scaled first and a quarter of the pixels
// converted; at any other smaller size it is converted first and the planes
// scaled (libyuv's plane scaler is the quicker there, and keeps solid
// colours that its pixel scaler darkens by a step or two).
//
// The encoders of one peer-connection factory ask one cache
// (H264EncoderGroups::pictures()) for the picture they are handed, so one
// picture watched by several viewers is converted once per size, not once
// per viewer: the last few results are kept, keyed by the picture itself
// (never by an address that a later picture could reuse).
//
// Threads: any. A caller asking for a conversion that another caller has
// under way waits for it instead of repeating it.

#include <cstdint>
#include <memory>

#include "TessalyCore/Support/PixelBuffer.h"

typedef struct _GstBuffer GstBuffer;

namespace tessaly {

class I420Pictures {
 public:
  I420Pictures();
  ~I420Pictures();
  I420Pictures(const I420Pictures&) = delete;
  I420Pictures& operator=(const I420Pictures&) = delete;

  // A new reference to `picture` as an I420 buffer of `width` x `height`
  // (even sizes; the planes laid out as GStreamer's default I420 layout);
  // null when the picture or the size cannot be converted.
  GstBuffer* get(const PixelBufferRef& picture, int width, int height);

  // Scales and converts `picture` into three planes of `width` x `height`
  // (chroma planes half as wide and high, rounded up). False when a size is
  // not positive.
  static bool convert(const PixelBuffer& picture, int width, int height, uint8_t* y, int strideY, uint8_t* u,
                      int strideU, uint8_t* v, int strideV);

  // How many pictures get() converted so far (each conversion of a picture
  // at a size counts once).
  int64_t conversions() const;

 private:
  struct Cache;
  const std::unique_ptr<Cache> cache_;
};

}  // namespace tessaly
