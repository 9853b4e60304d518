#pragma once
// A capture start that runs off the main queue and that the main queue can
// wait for: the prewarm start of a viewer session, which the sign-in takes
// over (or the end of the session waits for before it stops capture).
//
// Main queue only: finish() and whenDone() are called there, and the
// waiters run there, in the order they asked.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "TessalyCore/Platform/CaptureError.h"

namespace tessaly {

class ViewerSession;

class CaptureStartTask {
 public:
  using Waiter = std::function<void(const CaptureStatus&)>;

  bool done() const { return done_; }
  // The outcome; meaningful once done().
  const CaptureStatus& result() const { return result_; }

  // Calls `waiter` with the outcome: at once when done, else when it comes.
  void whenDone(Waiter waiter) {
    if (done_) {
      waiter(result_);
      return;
    }
    waiters_.push_back(std::move(waiter));
  }

  // Records the outcome once and tells the waiters; a later call does nothing.
  void finish(CaptureStatus status) {
    if (done_) return;
    done_ = true;
    result_ = std::move(status);
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& w : waiters) w(result_);
  }

 private:
  bool done_ = false;
  CaptureStatus result_;
  std::vector<Waiter> waiters_;
};

// The prewarm capture of one viewer session.
struct CapturePrewarm {
  std::weak_ptr<ViewerSession> viewerSession;
  std::shared_ptr<CaptureStartTask> task;
};

}  // namespace tessaly
