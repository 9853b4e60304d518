#pragma once
// Where the pointer is and what it looks like. Called on the main queue only.

#include <cstdint>
#include <optional>
#include <vector>

#include "TessalyCore/Support/CursorImage.h"
#include "TessalyCore/Support/Geometry.h"

namespace tessaly {

class PointerSource {
 public:
  virtual ~PointerSource() = default;
  // Global pointer position, or nothing when it cannot be read.
  virtual std::optional<Point> location() = 0;
  // The current cursor, or nothing when there is none.
  virtual std::optional<CursorImage> cursor() = 0;
};

}  // namespace tessaly
