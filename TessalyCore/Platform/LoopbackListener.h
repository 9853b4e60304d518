#pragma once
// TCP listeners on 127.0.0.1 for the pages a browser sends back to this
// machine (sign-in hand-offs and redirects). Never bound to another address.
//
// A listener and its connections report to the executor named when the
// listener was opened, and report nothing once cancel() has been called
// there (or the object is gone).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class LoopbackConnection {
 public:
  // Going away closes the connection.
  virtual ~LoopbackConnection() = default;

  // Reads 1 to `maxBytes` bytes. `done` gets what came and whether the
  // stream has ended (the peer finished sending, or the read failed); an
  // ended stream may still bring its last bytes. One read at a time.
  virtual void receive(size_t maxBytes, std::function<void(std::string bytes, bool ended)> done) = 0;
  // Sends `bytes` as the last content of the connection, then closes it
  // (also when the send fails). Nothing is reported.
  virtual void sendAndClose(std::string bytes) = 0;
  // Closes at once; nothing is reported afterwards.
  virtual void cancel() = 0;
};

struct LoopbackListenerHandler {
  std::function<void(uint16_t port)> onReady;        // listening; once, first
  std::function<void(std::string error)> onFailed;   // instead of onReady, or when accepting fails for good
  std::function<void(std::shared_ptr<LoopbackConnection>)> onConnection;
};

class LoopbackListener {
 public:
  // Going away cancels the listener.
  virtual ~LoopbackListener() = default;
  // Stops listening; connections already handed over stay open. Call it on
  // the listener's executor: nothing is reported after it.
  virtual void cancel() = 0;
};

class LoopbackNetwork {
 public:
  virtual ~LoopbackNetwork() = default;
  // Opens a listener on 127.0.0.1 on a port the system picks and returns
  // at once; onReady (with the port) or onFailed follows on `executor`,
  // which the listener and its connections keep alive.
  virtual std::shared_ptr<LoopbackListener> listen(std::shared_ptr<Executor> executor,
                                                   LoopbackListenerHandler handler) = 0;
};

// The system's loopback listeners (Boost.Asio on Linux).
std::shared_ptr<LoopbackNetwork> makeSystemLoopbackNetwork();

}  // namespace tessaly
