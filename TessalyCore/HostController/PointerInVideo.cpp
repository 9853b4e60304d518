#include "TessalyCore/HostController/PointerInVideo.h"

#include <utility>
#include <vector>

#include "TessalyCore/Capture/PointerPolicy.h"
#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/WebRTC/PeerSession.h"
#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Protocol/PointerVideoMessage.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

std::shared_ptr<PointerInVideo> PointerInVideo::make(Executor& main, PictureRoute& picture,
                                                     std::weak_ptr<Road> road) {
  return std::make_shared<PointerInVideo>(main, picture, std::move(road));
}

void PointerInVideo::update() {
  auto road = road_.lock();
  if (!road) return;
  ViewerSession& v = road->current();
  std::vector<PointerPolicy::Viewer> viewers;
  if (v.gate.value() && v.peer) viewers.push_back({v.adminDrawsPointer, v.adminSince});
  for (const auto& w : road->signedInWatchers()) viewers.push_back({w->drawsPointer, w->since});

  Executor& main = main_;
  const MonoTime now = main.now();
  const bool decided = viewers.empty() || PointerPolicy::inVideo(viewers, now);

  recheck_.cancel();
  recheck_ = TaskHandle();
  if (auto deadline = PointerPolicy::nextDeadline(viewers, now)) {
    std::weak_ptr<PointerInVideo> weak = weak_from_this();
    recheck_ = main.postAfter((*deadline - now) + recheckMargin, [weak] {
      if (auto self = weak.lock()) self->update();
    });
  }

  if (decided == inVideo_) return;
  inVideo_ = decided;
  if (!viewers.empty())
    Log::info(decided ? "the pointer is painted into the picture"
                      : "the viewers draw the pointer: it is left out of the picture");
  // Both go to the capture control queue, so the capturers follow the
  // decisions in the order they were made.
  picture_.setShowsCursor(decided);
  PointerVideoMessage message;
  message.t = "pointer-video";
  message.on = decided;
  for (const auto& peer : road->pointerPeers()) peer->sendJSON(message);
}

}  // namespace tessaly
