#include "TessalyCore/Support/PictureSize.h"

#include <algorithm>
#include <cmath>

namespace tessaly {

std::pair<int, int> PictureSize::fit(int pixelWidth, int pixelHeight, int maxLongEdge) {
  double w = std::max(pixelWidth, 2), h = std::max(pixelHeight, 2);
  double longer = std::max(w, h);
  if (longer > maxLongEdge) {
    double f = static_cast<double>(maxLongEdge) / longer;
    w *= f;
    h *= f;
  }
  auto side = [](double v) {
    long long n = static_cast<long long>(std::round(v));
    n &= ~1LL;
    return n < 3 ? 2 : static_cast<int>(n);
  };
  return {side(w), side(h)};
}

}  // namespace tessaly
