#pragma once
// Which of the primary viewer's sessions is the current one, for threads
// other than the main queue: the capture callbacks tag what they hand to
// the main queue with it, and the main queue drops it once that session is
// no longer the current one. Only a weak reference is kept and handed out,
// so that no session is kept alive or let go on another thread. Each read
// and each write is one locked step; the main queue writes it.

#include <memory>
#include <mutex>

namespace tessaly {

class ViewerSession;

class CurrentViewer {
 public:
  std::weak_ptr<ViewerSession> get() const {
    std::lock_guard lock(lock_);
    return session_;
  }
  void set(std::weak_ptr<ViewerSession> session) {
    std::lock_guard lock(lock_);
    session_ = std::move(session);
  }

 private:
  mutable std::mutex lock_;
  std::weak_ptr<ViewerSession> session_;
};

}  // namespace tessaly
