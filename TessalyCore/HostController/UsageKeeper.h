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
struct SessionHooks;

class UsageKeeper : public std::enable_shared_from_this<UsageKeeper> {
 public:
  using Totals = SessionUsage::Totals;
  static constexpr Duration finalWait = std::chrono::seconds(1);

  // What the keeper needs of a closing peer.
  struct ClosingPeer {
    std::function<void(std::function<void(LinkLog::Snapshot)> answer)> snapshot;
    std::function<void()> close;
  };

  // Where the running figure lives; by default in the keeper.
  using RunningFigure = std::function<std::optional<Totals>&()>;

  static std::shared_ptr<UsageKeeper> make(Executor& main, RunningFigure running = nullptr) {
    return std::make_shared<UsageKeeper>(main, std::move(running));
  }
  UsageKeeper(Executor& main, RunningFigure running) : main_(main), running_(std::move(running)) {
    if (!running_) running_ = [this]() -> std::optional<Totals>& { return own_; };
  }

  // Fills the hook that closes an active session's peer.
  void install(SessionHooks& hooks);

  // A new session starts: the running figure goes.
  void sessionStarted() { running_().reset(); }
  // A statistics tick's figure: kept when it is the better one.
  void noteRunning(const std::optional<Totals>& totals) { running_() = SessionUsage::best(totals, running_()); }

  // Takes the final figure of an ended active session, then closes its peer.
  void closeKeepingUsage(ClosingPeer peer);
  // Hands out the figure of the last ended session (at once, or once it is
  // known), else the running figure; either is handed out only once.
  void sessionUsage(std::function<void(const std::optional<Totals>&)> completion);

 private:
  Executor& main_;
  std::optional<Totals> own_;
  RunningFigure running_;
  std::shared_ptr<UsageCapture> ended_;
};

}  // namespace tessaly
