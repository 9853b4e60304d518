#include "TessalyCore/HostController/UsageKeeper.h"

#include "TessalyCore/WebRTC/PeerSession.h"

namespace tessaly {

std::optional<UsageKeeper::Totals>& UsageKeeper::running() {
  auto road = road_.lock();
  return road ? road->runningFigure() : own_;
}

void UsageKeeper::closeKeepingUsage(const std::shared_ptr<PeerSession>& peer) {
  closeKeepingUsage({[peer](auto answer) { peer->linkSnapshot(std::move(answer)); }, [peer] { peer->close(); }});
}

void UsageKeeper::closeKeepingUsage(ClosingPeer peer) {
  auto capture = std::make_shared<UsageCapture>(running());
  running().reset();
  ended_ = capture;
  // Runs once: with the snapshot, or without one after the wait.
  auto finished = std::make_shared<bool>(false);
  auto close = std::make_shared<std::function<void()>>(std::move(peer.close));
  auto finish = [capture, finished, close](const std::optional<LinkLog::Snapshot>& snapshot) {
    if (*finished) return;
    *finished = true;
    capture->complete(SessionUsage::best(SessionUsage::totals(snapshot), capture->fallback()));
    if (*close) (*close)();
  };
  Executor* main = &main_;
  if (peer.snapshot) {
    peer.snapshot([main, finish](LinkLog::Snapshot snapshot) {
      main->post([finish, snapshot = std::move(snapshot)] { finish(snapshot); });
    });
  }
  main_.postAfter(finalWait, [finish] { finish(std::nullopt); });
}

void UsageKeeper::sessionUsage(std::function<void(const std::optional<Totals>&)> completion) {
  if (!ended_) {
    auto figure = std::move(running());
    running().reset();
    if (completion) completion(figure);
    return;
  }
  auto capture = std::move(ended_);
  ended_.reset();
  capture->wait(std::move(completion));
}

}  // namespace tessaly
