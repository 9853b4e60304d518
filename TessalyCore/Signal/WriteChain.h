#pragma once
// The database writes nobody waits for (messages to viewers, deletes,
// windows, capability tokens), run strictly one after another in the order
// they were appended, each when the one before has finished or failed. A
// failure is logged ("Firebase relay write failed: " and its text, never a
// URL's query) and the chain goes on; a delay inside a step holds back what
// comes after it.
//
// Main queue only. Build it with std::make_shared: a step under way keeps the
// chain (and so what is queued behind it) alive.

#include <deque>
#include <functional>
#include <memory>

#include "TessalyCore/Signal/FirebaseFailure.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class WriteChain : public std::enable_shared_from_this<WriteChain> {
 public:
  // One step: it calls its argument once when it is done.
  using Work = std::function<void(FirebaseDone)>;

  explicit WriteChain(Executor& main) : main_(main) {}

  // Appends a step; the chain starts on a later task of the main queue.
  void enqueue(Work work);
  // Whether steps are queued or under way.
  bool pending() const { return running_ || !queue_.empty(); }

 private:
  void runNext();

  Executor& main_;
  std::deque<Work> queue_;
  bool running_ = false;
};

}  // namespace tessaly
