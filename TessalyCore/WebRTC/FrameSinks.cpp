#include "TessalyCore/WebRTC/FrameSinks.h"

#include <vector>

#include "TessalyCore/WebRTC/PeerSession.h"

namespace tessaly {

void FrameSinks::push(const PixelBufferRef& picture, int64_t ns) {
  std::vector<std::shared_ptr<PeerSession>> sessions;
  {
    std::lock_guard lock(lock_);
    sessions.reserve(peers_.size());
    for (const auto& [_, session] : peers_) sessions.push_back(session);
  }
  for (const auto& session : sessions) session->push(picture, ns);
  // The owner may have let go of a session meanwhile; its teardown must not
  // hold up the capture queue, nor every other viewer with it.
  for (auto& session : sessions) PeerSession::release(std::move(session));
}

void FrameSinks::add(const std::shared_ptr<PeerSession>& session) {
  if (!session) return;
  std::lock_guard lock(lock_);
  peers_.emplace(session.get(), session);
}

void FrameSinks::remove(const std::shared_ptr<PeerSession>& session) {
  std::shared_ptr<PeerSession> removed;  // released after the lock
  std::lock_guard lock(lock_);
  auto it = peers_.find(session.get());
  if (it == peers_.end()) return;
  removed = std::move(it->second);
  peers_.erase(it);
}

bool FrameSinks::contains(const std::shared_ptr<PeerSession>& session) const {
  std::lock_guard lock(lock_);
  return peers_.count(session.get()) > 0;
}

void FrameSinks::removeAll() {
  std::unordered_map<const PeerSession*, std::shared_ptr<PeerSession>> removed;
  std::lock_guard lock(lock_);
  removed.swap(peers_);
}

}  // namespace tessaly
