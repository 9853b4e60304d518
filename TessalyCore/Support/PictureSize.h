#pragma once
// The size of a captured picture: the source's pixels scaled down (never
// up) so that the longer edge is at most a limit, each side rounded to an
// even number of pixels and at least 2. Pure; callable from any thread.

#include <utility>

namespace tessaly {

struct PictureSize {
  PictureSize() = delete;

  // (width, height) in pixels.
  static std::pair<int, int> fit(int pixelWidth, int pixelHeight, int maxLongEdge);
};

}  // namespace tessaly
