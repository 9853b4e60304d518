#pragma once
// The peer sessions that receive the main screen picture, and the fan-out of
// one captured picture to all of them.
//
// push() runs on the queue the capturer delivers on; add, remove and
// removeAll on the main queue. The lock is held only to copy or change the
// set, never while a session is called, so a picture pushed while a session
// is being removed may still reach it (a closed session ignores it). A
// session let go of while a picture was being pushed to it goes on its own
// queue, never on the pushing queue.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "TessalyCore/Support/PixelBuffer.h"

namespace tessaly {

class PeerSession;

class FrameSinks {
 public:
  // Queues the picture on every registered session's feeder queue; the
  // pixels are shared, never copied. No session: the picture is dropped.
  void push(const PixelBufferRef& picture, int64_t ns);
  // Registers the session once, however often it is added.
  void add(const std::shared_ptr<PeerSession>& session);
  // Unregisters it; a session never added is ignored.
  void remove(const std::shared_ptr<PeerSession>& session);
  void removeAll();
  // Whether the session is registered now.
  bool contains(const std::shared_ptr<PeerSession>& session) const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<const PeerSession*, std::shared_ptr<PeerSession>> peers_;
};

}  // namespace tessaly
