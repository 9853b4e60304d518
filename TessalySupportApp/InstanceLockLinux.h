#pragma once
// The one-copy rule on Linux: an flock on "tessaly-support.lock" in the
// user's runtime folder marks the running copy, which listens on the local
// socket "tessaly-support.socket" beside it. A start that finds the lock
// taken asks over the socket for the window: the running copy answers
// "shown" and brings its window forward, or "leaving" and keeps the
// connection open until it lets go. The kernel drops the lock when a copy
// dies, so a crashed copy never blocks a new start (its stale socket is
// replaced).
//
// The rule is this user's alone: the folder is one that no other account
// can enter (runtimeFolder()), and on the socket each side checks that the
// other runs as this user. Without such a folder a start claims nothing
// (`unguarded`): the rule is not switched off by whoever made a folder first.
//
// Threads: one thread of this object's own does the claim (bounded) and then
// answers later starts; `done` and `show` are posted to `main`. leaving()
// and release() may be called from any thread; release() waits for that
// thread to end (it wakes at once).

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "TessalySupportApp/InstanceGuard.h"

namespace tessaly {
class Executor;
}

namespace tessaly::support {

class InstanceLockLinux final : public InstanceGuard {
 public:
  // `folder`: where the lock and the socket live; `patience`: how long a
  // claim waits for a copy that holds the lock to answer or let go.
  InstanceLockLinux(Executor& main, std::string folder, std::chrono::milliseconds patience = std::chrono::seconds(10));
  ~InstanceLockLinux() override;

  void claim(std::function<void(Claim)> done, std::function<void()> show) override;
  void leaving() override { leaving_ = true; }
  void release() override;

  // Where the lock may live: the first of these that is a folder of this
  // user's own (a real folder, not a link, owned by this user, no access for
  // group or others). $XDG_RUNTIME_DIR as it is; "tessaly-support-<uid>"
  // in the shared temporary folder, made 0700 when missing; where another
  // account took that name first (or it is open to others), ".cache/
  // tessaly-support" in the home folder, made 0700 when missing. Empty when
  // none is such a folder.
  struct Places {
    std::string runtime;    // $XDG_RUNTIME_DIR; empty when unset
    std::string temporary;  // the shared temporary folder
    std::string home;       // $HOME; empty when unset
  };
  static std::string runtimeFolder(const Places& places);
  // The places of this process: its environment and /tmp.
  static std::string runtimeFolder();

  static constexpr const char* lockName = "tessaly-support.lock";
  static constexpr const char* socketName = "tessaly-support.socket";

 private:
  enum class Answer { shown, leaving, none };
  void run(std::function<void(Claim)> done, std::function<void()> show);
  bool tryLock();
  bool listenOn();
  Answer ask(int& waitOn);
  bool pause(int fd, std::chrono::milliseconds limit);
  void serve(const std::function<void()>& show);
  void answer(int client, const std::function<void()>& show, std::vector<int>& waiting);

  Executor& main_;
  std::string folder_;
  std::chrono::milliseconds patience_;
  std::atomic<bool> leaving_{false};
  std::mutex mutex_;
  bool released_ = false;
  int stop_ = -1;      // eventfd that wakes the thread to end
  int lock_ = -1;      // the locked file, while held
  int listener_ = -1;  // the socket, while held
  std::thread thread_;
};

}  // namespace tessaly::support
