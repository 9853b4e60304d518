#pragma once
// The production dispatcher, on Asio. Three groups of threads keep kinds of
// work from holding each other up:
// - the main queue: a thread of the dispatcher's own, or the application's
//   event loop when one is given (MainLoop);
// - the serial queues: strands (one item at a time, in order) on a pool of
//   their own, for the short, latency-bound work of capture, input and frames;
// - the global queue: a separate pool for blocking work (hashing, printing,
//   child processes, joins), whose items run concurrently.
// Blocking work that fills its pool therefore never delays input or frames.

#include <memory>
#include <string>

#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class MainLoop;

class AsioDispatcher final : public Dispatcher {
 public:
  struct Options {
    // Threads that run the serial queues; 0 picks from the number of processors.
    unsigned serialThreads = 0;
    // Threads of the global queue's blocking pool; 0 picks from the number of processors.
    unsigned blockingThreads = 0;
    // The application's loop to run the main queue on. It must outlive the
    // dispatcher, and the dispatcher goes on the loop's thread (or once the
    // loop runs no more work). Null: the dispatcher runs a main thread itself.
    MainLoop* mainLoop = nullptr;
  };

  // `serialThreads`: the serial queues' pool size; 0 picks from the number of processors.
  explicit AsioDispatcher(unsigned serialThreads = 0);
  explicit AsioDispatcher(const Options& options);
  ~AsioDispatcher() override;  // stops the threads; pending work is dropped

  Executor& main() override;
  Executor& global() override;
  std::shared_ptr<Executor> makeSerial(const std::string& label) override;
  WallClock& wallClock() override;

  // Stops every thread of the dispatcher and joins them. Idempotent. Work
  // already handed to an application's loop is dropped when it comes up.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly
