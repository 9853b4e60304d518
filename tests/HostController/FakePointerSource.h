#pragma once
// A pointer whose place and image the test sets.

#include <optional>

#include "TessalyCore/Platform/PointerSource.h"

namespace tessaly::test {

class FakePointerSource final : public PointerSource {
 public:
  std::optional<Point> location() override { return point; }
  std::optional<CursorImage> cursor() override { return image; }
  std::optional<Point> point;
  std::optional<CursorImage> image;
};

}  // namespace tessaly::test
