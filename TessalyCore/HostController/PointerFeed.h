#pragma once
// Tells the signed-in viewers where the pointer is and what it looks like:
// "pointer-shape" on each peer's "control" channel, "pointer-pos" on its
// "pointer" channel, each only where that channel is open. The position
// carries the host-wide sequence number, raised on every move even when
// nobody is told, so a viewer's first "pointer-pos" may not carry 1.
// Main queue only.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "TessalyCore/Capture/PointerShape.h"
#include "TessalyCore/Capture/ScreenSlots.h"
#include "TessalyCore/Support/Geometry.h"

namespace tessaly {

class PeerSession;

class PointerFeed {
 public:
  using Peers = std::vector<std::shared_ptr<PeerSession>>;
  using Screens = std::vector<std::pair<DisplayID, Rect>>;

  // One "pointer-shape" (PNG in standard Base64 with padding) to every peer.
  static void shapeChanged(const PointerShape& shape, const Peers& peers);
  // Raises the sequence and sends every peer the position of `point` in the
  // picture of `showing` (0: all of `screens` together).
  void moved(Point point, DisplayID showing, const Screens& screens, const Peers& peers);

  int64_t sequence() const { return sequence_; }

 private:
  int64_t sequence_ = 0;
};

}  // namespace tessaly
