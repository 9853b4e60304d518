#pragma once
// The application's own event loop, when it serves as the main queue.
//
// A graphical application runs its user interface on one thread that it owns
// (the GUI thread). Handing an implementation of this interface to
// AsioDispatcher makes that thread the main queue: main-queue work and main-
// queue timers run there, between the application's own events. Headless
// runs and tests give none and the dispatcher runs a main thread of its own.

#include <functional>

namespace tessaly {

class MainLoop {
 public:
  virtual ~MainLoop() = default;

  // Hands `work` to the loop's thread, to run after the work already handed
  // over, in order. Called from any thread; never runs `work` inline.
  virtual void post(std::function<void()> work) = 0;

  // True when called on the loop's thread.
  virtual bool runsOnCurrentThread() const = 0;
};

}  // namespace tessaly
