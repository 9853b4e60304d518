#pragma once
// Keeps the usage figures of the viewer sessions: the running figure the
// statistics timer refreshes during a session, and the capture of the last
// ended active session, whose closing peer is asked for one last statistics
// snapshot and closed when it answers or after one second, whichever comes
// first. Each figure is handed out once. Main queue only; snapshots may
// answer on any thread and are handed to the main queue first.

#include <functional>
#include <memory>
#include <optional>

#include "TessalyCore/HostController/UsageCapture.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/WebRTC/LinkLog.h"

namespace tessaly {

class PeerSession;

class UsageKeeper : public std::enable_shared_from_this<UsageKeeper> {
 public:
  using Totals = SessionUsage::Totals;
  static constexpr Duration finalWait = std::chrono::seconds(1);

  // What the keeper needs of a closing peer.
  struct ClosingPeer {
    std::function<void(std::function<void(LinkLog::Snapshot)> answer)> snapshot;
    std::function<void()> close;
  };

  // Where the running figure lives (main queue).
  class Road {
   public:
    virtual ~Road() = default;
    // The running figure of the primary viewer's current session.
    virtual std::optional<Totals>& runningFigure() = 0;
  };

  // Without a road, the running figure lives in the keeper.
  static std::shared_ptr<UsageKeeper> make(Executor& main, std::weak_ptr<Road> road = {}) {
    return std::make_shared<UsageKeeper>(main, std::move(road));
  }
  UsageKeeper(Executor& main, std::weak_ptr<Road> road) : main_(main), road_(std::move(road)) {}

  // A new session starts: the running figure goes.
  void sessionStarted() { running().reset(); }
  // A statistics tick's figure: kept when it is the better one.
  void noteRunning(const std::optional<Totals>& totals) { running() = SessionUsage::best(totals, running()); }

  // Takes the final figure of an ended active session, then closes its peer.
  void closeKeepingUsage(ClosingPeer peer);
  // The same for a peer session.
  void closeKeepingUsage(const std::shared_ptr<PeerSession>& peer);
  // Hands out the figure of the last ended session (at once, or once it is
  // known), else the running figure; either is handed out only once.
  void sessionUsage(std::function<void(const std::optional<Totals>&)> completion);

 private:
  std::optional<Totals>& running();

  Executor& main_;
  std::optional<Totals> own_;
  const std::weak_ptr<Road> road_;
  std::shared_ptr<UsageCapture> ended_;
};

}  // namespace tessaly
