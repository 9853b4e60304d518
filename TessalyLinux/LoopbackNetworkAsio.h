#pragma once
// LoopbackNetwork on Boost.Asio: one Asio thread accepts, reads and writes
// for every listener and connection of the object and posts what happens to
// each listener's executor. Sockets are bound to 127.0.0.1 only.

#include <memory>

#include "TessalyCore/Platform/LoopbackListener.h"

namespace tessaly {

class LoopbackNetworkAsio final : public LoopbackNetwork {
 public:
  LoopbackNetworkAsio();
  // Closes every socket and joins the thread; nothing is reported afterwards.
  ~LoopbackNetworkAsio() override;
  LoopbackNetworkAsio(const LoopbackNetworkAsio&) = delete;
  LoopbackNetworkAsio& operator=(const LoopbackNetworkAsio&) = delete;

  std::shared_ptr<LoopbackListener> listen(std::shared_ptr<Executor> executor, LoopbackListenerHandler handler) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly
