#pragma once
// Drives a VirtualDispatcher while real threads (HTTP transfers) post to it:
// runs what is due, waits in real time for more, and never moves virtual
// time by itself.

#include <chrono>
#include <functional>

#include "TessalyCore/Support/VirtualDispatcher.h"

namespace tessaly::test {

// Runs work until `done` holds; false when it still does not after
// `timeout` of real time.
inline bool pumpUntil(VirtualDispatcher& dispatcher, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    dispatcher.runUntilIdle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    dispatcher.waitForWork(std::chrono::milliseconds(20));
  }
}

}  // namespace tessaly::test
