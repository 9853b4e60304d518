#include "TessalyCore/Capture/PointerShape.h"

#include <algorithm>
#include <cmath>

#include "TessalyCore/Support/PNGEncoder.h"

namespace tessaly {

namespace {

// Premultiplied ARGB value to premultiplied RGBA bytes.
void storeRGBA(uint8_t* out, double a, double r, double g, double b) {
  out[0] = static_cast<uint8_t>(std::clamp(std::lround(r), 0L, 255L));
  out[1] = static_cast<uint8_t>(std::clamp(std::lround(g), 0L, 255L));
  out[2] = static_cast<uint8_t>(std::clamp(std::lround(b), 0L, 255L));
  out[3] = static_cast<uint8_t>(std::clamp(std::lround(a), 0L, 255L));
}

}  // namespace

std::optional<PointerShape::Rendered> PointerShape::render(const CursorImage& image, int scale) {
  const double w = image.width, h = image.height;
  if (!(w >= 4) || !(h >= 4) || !std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
  if (image.argb.size() < static_cast<size_t>(image.width) * image.height) return std::nullopt;
  const double f = std::min(128.0 / std::max(w, h), 1.0);
  const long tw = std::lround(w * f), th = std::lround(h * f);
  if (tw < 1 || th < 1) return std::nullopt;

  Bitmap bitmap;
  bitmap.width = static_cast<int>(tw * scale);
  bitmap.height = static_cast<int>(th * scale);
  bitmap.rgba.assign(static_cast<size_t>(bitmap.width) * bitmap.height * 4, 0);

  // Source pixels per destination pixel: below 1 the image is enlarged
  // (nearest pixel, so edges stay crisp), above 1 it is shrunk (box average).
  const double step = w / static_cast<double>(bitmap.width);
  for (int y = 0; y < bitmap.height; ++y) {
    for (int x = 0; x < bitmap.width; ++x) {
      double a = 0, r = 0, g = 0, b = 0;
      int x0 = static_cast<int>(std::floor(x * step)), y0 = static_cast<int>(std::floor(y * step));
      int x1 = std::max(x0 + 1, static_cast<int>(std::ceil((x + 1) * step)));
      int y1 = std::max(y0 + 1, static_cast<int>(std::ceil((y + 1) * step)));
      x1 = std::min(x1, image.width);
      y1 = std::min(y1, image.height);
      int n = 0;
      for (int sy = y0; sy < y1; ++sy) {
        for (int sx = x0; sx < x1; ++sx) {
          uint32_t p = image.argb[static_cast<size_t>(sy) * image.width + sx];
          a += (p >> 24) & 0xFF;
          r += (p >> 16) & 0xFF;
          g += (p >> 8) & 0xFF;
          b += p & 0xFF;
          ++n;
        }
      }
      if (n == 0) continue;
      storeRGBA(&bitmap.rgba[(static_cast<size_t>(y) * bitmap.width + x) * 4], a / n, r / n, g / n, b / n);
    }
  }

  const double hotX = std::clamp(image.hotX * f, 0.0, static_cast<double>(tw));
  const double hotY = std::clamp(image.hotY * f, 0.0, static_cast<double>(th));
  return trim(bitmap, scale, hotX, hotY);
}

std::optional<PointerShape::Rendered> PointerShape::trim(const Bitmap& bitmap, int s, double hx, double hy) {
  const int W = bitmap.width, H = bitmap.height;
  if (W <= 0 || H <= 0 || s <= 0 || bitmap.rgba.size() != static_cast<size_t>(W) * H * 4) return std::nullopt;
  int left = W, right = -1, top = H, bottom = -1;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      if (bitmap.rgba[(static_cast<size_t>(y) * W + x) * 4 + 3] > 8) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
  }
  if (right < 0) return std::nullopt;
  const int hotPX = static_cast<int>(std::floor(hx * s)), hotPY = static_cast<int>(std::floor(hy * s));
  left = std::min(left, hotPX);
  right = std::max(right, std::min(W - 1, hotPX));
  top = std::min(top, hotPY);
  bottom = std::max(bottom, std::min(H - 1, hotPY));
  left = std::max(0, left) / s * s;
  top = std::max(0, top) / s * s;
  const int endX = std::min((right + s) / s * s, W);
  const int endY = std::min((bottom + s) / s * s, H);
  if (left >= endX || top >= endY) return std::nullopt;

  Rendered out;
  out.scale = s;
  out.bitmap.width = endX - left;
  out.bitmap.height = endY - top;
  out.bitmap.rgba.resize(static_cast<size_t>(out.bitmap.width) * out.bitmap.height * 4);
  for (int y = top; y < endY; ++y) {
    std::copy_n(&bitmap.rgba[(static_cast<size_t>(y) * W + left) * 4], static_cast<size_t>(out.bitmap.width) * 4,
                &out.bitmap.rgba[static_cast<size_t>(y - top) * out.bitmap.width * 4]);
  }
  out.width = static_cast<double>(out.bitmap.width) / s;
  out.height = static_cast<double>(out.bitmap.height) / s;
  out.hotX = hx - static_cast<double>(left) / s;
  out.hotY = hy - static_cast<double>(top) / s;
  return out;
}

std::optional<std::vector<uint8_t>> PointerShape::encodePNG(const Bitmap& bitmap) {
  if (bitmap.width <= 0 || bitmap.height <= 0) return std::nullopt;
  // PNG carries straight alpha: undo the premultiplication.
  std::vector<uint8_t> straight(bitmap.rgba);
  for (size_t i = 0; i + 3 < straight.size(); i += 4) {
    uint8_t a = straight[i + 3];
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c) straight[i + c] = static_cast<uint8_t>(std::min(255, (straight[i + c] * 255 + a / 2) / a));
  }
  return PNGEncoder::encodeRGBA(bitmap.width, bitmap.height, straight);
}

}  // namespace tessaly
