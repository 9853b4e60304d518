#include "TessalyCore/HostController/PointerFeed.h"

#include "TessalyCore/Capture/PointerPolicy.h"
#include "TessalyCore/Protocol/PointerPosMessage.h"
#include "TessalyCore/Protocol/PointerShapeMessage.h"
#include "TessalyCore/WebRTC/PeerSession.h"

namespace tessaly {

void PointerFeed::shapeChanged(const PointerShape& shape, const Peers& peers) {
  PointerShapeMessage message;
  message.t = "pointer-shape";
  message.png = Bytes(shape.png.begin(), shape.png.end());
  message.w = shape.width;
  message.h = shape.height;
  message.hx = shape.hotX;
  message.hy = shape.hotY;
  message.s = shape.scale;
  for (const auto& peer : peers) peer->sendJSON(message);
}

void PointerFeed::moved(Point point, DisplayID showing, const Screens& screens, const Peers& peers) {
  const auto position = PointerPolicy::position(point, showing, screens);
  ++sequence_;
  if (peers.empty()) return;
  PointerPosMessage message;
  message.t = "pointer-pos";
  if (position) {
    message.d = position->display;
    message.x = position->x;
    message.y = position->y;
  }
  message.n = sequence_;
  for (const auto& peer : peers) peer->sendPointerJSON(message);
}

}  // namespace tessaly
