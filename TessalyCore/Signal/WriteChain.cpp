/*
 * running_ stays true from the first enqueue until runNext() finds the queue empty, so only one
 * step is ever under way.
 */
#include "TessalyCore/Signal/WriteChain.h"

#include "TessalyCore/Support/Log.h"

namespace tessaly {

void WriteChain::enqueue(Work work) {
  queue_.push_back(std::move(work));
  if (running_) return;
  running_ = true;
  main_.post([self = shared_from_this()] { self->runNext(); });
}

void WriteChain::runNext() {
  if (queue_.empty()) {
    running_ = false;
    return;
  }
  auto work = std::move(queue_.front());
  queue_.pop_front();
  work([self = shared_from_this()](std::optional<FirebaseFailure> failure) {
    if (failure) Log::error("Firebase relay write failed: " + failure->description());
    // The next step is posted, not called directly, so a step that finishes at once does not
    // recurse into the chain.
    self->main_.post([self] { self->runNext(); });
  });
}

}  // namespace tessaly
