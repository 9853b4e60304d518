#pragma once
// A queue that its owners share (a dispatcher's serial queue, made by
// makeSerial): it goes when its last owner lets go of it, which may happen
// on any thread, even while work of that queue is running. Work that must
// still reach the queue after it has started (a repeat of Executor::every
// setting up its next run) holds the queue through lifetime() meanwhile.

#include <memory>

namespace tessaly {

class SharedQueue {
 public:
  virtual ~SharedQueue() = default;
  // What keeps the queue alive; expired once it has gone.
  virtual std::weak_ptr<const void> lifetime() const = 0;
};

}  // namespace tessaly
