#include "TessalyCore/Support/PixelDrawing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace tessaly {

namespace {
struct Span {
  int dst0, dst1;  // clipped destination range
  int to0;         // unclipped destination start
  int toLen;       // unclipped destination length
};

bool span(double start, double length, int limit, Span& s) {
  if (!std::isfinite(start) || !std::isfinite(length)) return false;
  double a = std::round(start), b = std::round(start + length);
  if (b <= a) return false;
  if (a < -1e9 || b > 1e9) return false;
  s.to0 = static_cast<int>(a);
  s.toLen = static_cast<int>(b - a);
  s.dst0 = std::max(0, s.to0);
  s.dst1 = std::min(limit, s.to0 + s.toLen);
  return s.dst1 > s.dst0;
}
}  // namespace

void PixelDrawing::fill(PixelBuffer& dst, uint32_t rgb) {
  for (int y = 0; y < dst.height(); ++y) {
    auto* row = reinterpret_cast<uint32_t*>(dst.row(y));
    std::fill(row, row + dst.width(), rgb);
  }
}

void PixelDrawing::drawScaled(const PixelBuffer& src, PixelBuffer& dst, Rect to, bool interpolate) {
  Rect r = to.standardized();
  Span sx, sy;
  if (src.width() <= 0 || src.height() <= 0) return;
  if (!span(r.x, r.width, dst.width(), sx) || !span(r.y, r.height, dst.height(), sy)) return;

  if (sx.toLen == src.width() && sy.toLen == src.height()) {
    const size_t bytes = static_cast<size_t>(sx.dst1 - sx.dst0) * 4;
    for (int y = sy.dst0; y < sy.dst1; ++y)
      std::memcpy(dst.row(y) + sx.dst0 * 4, src.row(y - sy.to0) + (sx.dst0 - sx.to0) * 4, bytes);
    return;
  }

  const double fx = static_cast<double>(src.width()) / sx.toLen;
  const double fy = static_cast<double>(src.height()) / sy.toLen;
  if (!interpolate) {
    std::vector<int> cols(static_cast<size_t>(sx.dst1 - sx.dst0));
    for (int x = sx.dst0; x < sx.dst1; ++x)
      cols[x - sx.dst0] = std::min(src.width() - 1, static_cast<int>((x - sx.to0 + 0.5) * fx));
    for (int y = sy.dst0; y < sy.dst1; ++y) {
      int srcY = std::min(src.height() - 1, static_cast<int>((y - sy.to0 + 0.5) * fy));
      auto* out = reinterpret_cast<uint32_t*>(dst.row(y));
      auto* in = reinterpret_cast<const uint32_t*>(src.row(srcY));
      for (int x = sx.dst0; x < sx.dst1; ++x) out[x] = in[cols[x - sx.dst0]];
    }
    return;
  }

  // Bilinear, 8-bit fixed-point weights.
  struct Tap {
    int i0, i1, w;
  };
  auto taps = [](int d0, int d1, int to0, double f, int srcLen) {
    std::vector<Tap> t(static_cast<size_t>(d1 - d0));
    for (int d = d0; d < d1; ++d) {
      double s = (d - to0 + 0.5) * f - 0.5;
      s = std::clamp(s, 0.0, static_cast<double>(srcLen - 1));
      int i0 = static_cast<int>(s);
      int i1 = std::min(i0 + 1, srcLen - 1);
      t[d - d0] = {i0, i1, static_cast<int>((s - i0) * 256.0 + 0.5)};
    }
    return t;
  };
  auto colTaps = taps(sx.dst0, sx.dst1, sx.to0, fx, src.width());
  auto rowTaps = taps(sy.dst0, sy.dst1, sy.to0, fy, src.height());
  for (int y = sy.dst0; y < sy.dst1; ++y) {
    const Tap& ty = rowTaps[y - sy.dst0];
    const uint8_t* r0 = src.row(ty.i0);
    const uint8_t* r1 = src.row(ty.i1);
    const int wy = ty.w, iy = 256 - wy;
    uint8_t* out = dst.row(y);
    for (int x = sx.dst0; x < sx.dst1; ++x) {
      const Tap& tx = colTaps[x - sx.dst0];
      const int wx = tx.w, ix = 256 - wx;
      const uint8_t* a = r0 + tx.i0 * 4;
      const uint8_t* b = r0 + tx.i1 * 4;
      const uint8_t* c = r1 + tx.i0 * 4;
      const uint8_t* d = r1 + tx.i1 * 4;
      uint8_t* o = out + x * 4;
      for (int ch = 0; ch < 3; ++ch) {
        int top = a[ch] * ix + b[ch] * wx;
        int bottom = c[ch] * ix + d[ch] * wx;
        o[ch] = static_cast<uint8_t>((top * iy + bottom * wy + 32768) >> 16);
      }
      o[3] = 0xff;
    }
  }
}

void PixelDrawing::drawCursor(const CursorImage& cursor, PixelBuffer& dst, Rect to) {
  if (cursor.width <= 0 || cursor.height <= 0 ||
      cursor.argb.size() < static_cast<size_t>(cursor.width) * static_cast<size_t>(cursor.height))
    return;
  Rect r = to.standardized();
  Span sx, sy;
  if (!span(r.x, r.width, dst.width(), sx) || !span(r.y, r.height, dst.height(), sy)) return;
  const double fx = static_cast<double>(cursor.width) / sx.toLen;
  const double fy = static_cast<double>(cursor.height) / sy.toLen;
  for (int y = sy.dst0; y < sy.dst1; ++y) {
    int cy = std::min(cursor.height - 1, static_cast<int>((y - sy.to0 + 0.5) * fy));
    const uint32_t* in = cursor.argb.data() + static_cast<size_t>(cy) * cursor.width;
    uint8_t* out = dst.row(y);
    for (int x = sx.dst0; x < sx.dst1; ++x) {
      int cx = std::min(cursor.width - 1, static_cast<int>((x - sx.to0 + 0.5) * fx));
      uint32_t p = in[cx];
      uint32_t alpha = p >> 24;
      if (alpha == 0) continue;
      uint8_t* o = out + x * 4;
      const uint32_t keep = 255 - alpha;
      const uint32_t src[3] = {p & 0xff, (p >> 8) & 0xff, (p >> 16) & 0xff};  // B, G, R
      for (int ch = 0; ch < 3; ++ch) o[ch] = static_cast<uint8_t>(std::min<uint32_t>(255, src[ch] + (o[ch] * keep + 127) / 255));
    }
  }
}

}  // namespace tessaly
