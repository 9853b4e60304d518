#include "TessalyLinux/I420Pictures.h"

#include <gst/gst.h>
#include <gst/video/video.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace tessaly {

namespace {

// Enough for the main picture and three extra screens at two sizes each.
constexpr size_t kept = 8;

struct Result {
  std::once_flag once;
  GstBuffer* buffer = nullptr;
  ~Result() {
    if (buffer) gst_buffer_unref(buffer);
  }
};

struct Entry {
  std::weak_ptr<PixelBuffer> picture;  // holds the control block, so its owner cannot be mistaken
  int width = 0;
  int height = 0;
  std::shared_ptr<Result> result;
};

bool sameOwner(const std::weak_ptr<PixelBuffer>& a, const PixelBufferRef& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

GstBuffer* make(const PixelBuffer& picture, int width, int height) {
  GstVideoInfo info;
  if (!gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, static_cast<guint>(width), static_cast<guint>(height)))
    return nullptr;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
  if (!buffer) return nullptr;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return nullptr;
  }
  auto plane = [&](int i) { return map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, i); };
  const bool ok = I420Pictures::convert(picture, width, height, plane(0), GST_VIDEO_INFO_PLANE_STRIDE(&info, 0),
                                        plane(1), GST_VIDEO_INFO_PLANE_STRIDE(&info, 1), plane(2),
                                        GST_VIDEO_INFO_PLANE_STRIDE(&info, 2));
  gst_buffer_unmap(buffer, &map);
  if (!ok) {
    gst_buffer_unref(buffer);
    return nullptr;
  }
  return buffer;
}

}  // namespace

bool I420Pictures::convert(const PixelBuffer& picture, int width, int height, uint8_t* y, int strideY, uint8_t* u,
                           int strideU, uint8_t* v, int strideV) {
  const int sw = picture.width(), sh = picture.height();
  if (width <= 0 || height <= 0 || sw <= 0 || sh <= 0) return false;
  // libyuv's ARGB is B, G, R, A in memory: BGRx with an unused fourth byte.
  if (width == sw && height == sh) {
    if (libyuv::ARGBToI420(picture.data(), picture.stride(), y, strideY, u, strideU, v, strideV, width, height) != 0)
      return false;
  } else if (sw == 2 * width && sh == 2 * height) {
    // Halving: scaled first, then only a quarter of the pixels converted.
    thread_local std::vector<uint8_t> scaled;
    scaled.resize(static_cast<size_t>(width) * 4 * static_cast<size_t>(height));
    if (libyuv::ARGBScale(picture.data(), picture.stride(), sw, sh, scaled.data(), width * 4, width, height,
                          libyuv::kFilterBilinear) != 0 ||
        libyuv::ARGBToI420(scaled.data(), width * 4, y, strideY, u, strideU, v, strideV, width, height) != 0)
      return false;
  } else {
    // Any other size: converted, then the planes scaled. At such sizes
    // libyuv's ARGB scaler takes longer than this and darkens solid colours
    // by a step or two; its plane scaler keeps them.
    const int cw = (sw + 1) / 2, ch = (sh + 1) / 2;
    thread_local std::vector<uint8_t> full;
    full.resize(static_cast<size_t>(sw) * sh + 2 * static_cast<size_t>(cw) * ch);
    uint8_t* fy = full.data();
    uint8_t* fu = fy + static_cast<size_t>(sw) * sh;
    uint8_t* fv = fu + static_cast<size_t>(cw) * ch;
    if (libyuv::ARGBToI420(picture.data(), picture.stride(), fy, sw, fu, cw, fv, cw, sw, sh) != 0 ||
        libyuv::I420Scale(fy, sw, fu, cw, fv, cw, sw, sh, y, strideY, u, strideU, v, strideV, width, height,
                          libyuv::kFilterBilinear) != 0)
      return false;
  }
  return true;
}

struct I420Pictures::Cache {
  std::mutex mutex;
  std::deque<Entry> entries;  // newest first
  std::atomic<int64_t> converted{0};
};

I420Pictures::I420Pictures() : cache_(std::make_unique<Cache>()) {}

I420Pictures::~I420Pictures() = default;

GstBuffer* I420Pictures::get(const PixelBufferRef& picture, int width, int height) {
  if (!picture || picture->format() != PixelFormat::BGRx || width <= 0 || height <= 0) return nullptr;
  std::shared_ptr<Result> result;
  {
    Cache& c = *cache_;
    std::lock_guard lock(c.mutex);
    // Results of pictures nobody holds any more can never be asked for again.
    std::erase_if(c.entries, [](const Entry& e) { return e.picture.expired(); });
    for (const auto& e : c.entries) {
      if (e.width == width && e.height == height && sameOwner(e.picture, picture)) {
        result = e.result;
        break;
      }
    }
    if (!result) {
      result = std::make_shared<Result>();
      c.entries.push_front(Entry{picture, width, height, result});
      if (c.entries.size() > kept) c.entries.pop_back();
    }
  }
  std::call_once(result->once, [&] {
    result->buffer = make(*picture, width, height);
    if (result->buffer) cache_->converted.fetch_add(1, std::memory_order_relaxed);
  });
  return result->buffer ? gst_buffer_ref(result->buffer) : nullptr;
}

int64_t I420Pictures::conversions() const { return cache_->converted.load(std::memory_order_relaxed); }

}  // namespace tessaly
