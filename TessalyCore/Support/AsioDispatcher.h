#pragma once
// The production dispatcher: a pool of threads running Asio strands. The main
// queue and every serial queue are strands (one item at a time, in order);
// the global queue runs items on the pool concurrently.

#include <memory>
#include <string>

#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class AsioDispatcher final : public Dispatcher {
 public:
  // `threads`: pool size; 0 picks from the number of processors.
  explicit AsioDispatcher(unsigned threads = 0);
  ~AsioDispatcher() override;  // stops the pool; pending work is dropped

  Executor& main() override;
  Executor& global() override;
  std::shared_ptr<Executor> makeSerial(const std::string& label) override;
  WallClock& wallClock() override;

  // Stops the pool and joins its threads. Idempotent.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly
