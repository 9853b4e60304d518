#pragma once
// What an owner wants in its pictures, as one value: a capturer hands it
// down unchanged to the captures it runs (the compositor's children), and
// the extra screens hand theirs to every extra capture.

#include <cstdint>
#include <vector>

namespace tessaly {

struct CaptureSettings {
  // Whether the pointer is drawn into the picture.
  bool showsCursor = true;
  // Whether the desktop picture is left out.
  bool hidesWallpaper = false;
  // Windows left out of the picture (the black screen's covers).
  std::vector<uint32_t> excludedWindowIDs;

  bool operator==(const CaptureSettings&) const = default;
};

}  // namespace tessaly
