#include "TessalyCore/WebRTC/NetworkProbe.h"

namespace tessaly {

std::shared_ptr<NetworkProbe> NetworkProbe::make(Dispatcher& dispatcher, std::unique_ptr<NetworkPathMonitor> monitor) {
  return std::make_shared<NetworkProbe>(Token{}, dispatcher.makeSerial(queueLabel), std::move(monitor));
}

NetworkProbe::NetworkProbe(Token, std::shared_ptr<Executor> queue, std::unique_ptr<NetworkPathMonitor> monitor)
    : queue_(std::move(queue)), monitor_(std::move(monitor)) {}

NetworkProbe::~NetworkProbe() {
  // The monitor stops reporting before the queue it reports to goes.
  monitor_.reset();
}

void NetworkProbe::warm() {
  queue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->startLocked();
  });
}

void NetworkProbe::describe(std::function<void(std::string)> completion) {
  queue_->post([weak = weak_from_this(), completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    self->startLocked();
    if (self->path_) {
      completion(text(self->path_));
      return;
    }
    self->waiters_.push_back(std::move(completion));
    self->queue_->postAfter(firstPathWait, [weak] {
      if (auto self = weak.lock()) self->answerWaiters();
    });
  });
}

void NetworkProbe::startLocked() {
  if (started_ || !monitor_) return;
  started_ = true;
  std::weak_ptr<NetworkProbe> weak = weak_from_this();
  std::weak_ptr<Executor> queue = queue_;
  monitor_->start([weak, queue](NetworkPath path) {
    auto q = queue.lock();
    if (!q) return;
    q->post([weak, path = std::move(path)]() mutable {
      if (auto self = weak.lock()) self->received(std::move(path));
    });
  });
}

void NetworkProbe::received(NetworkPath path) {
  path_ = std::move(path);
  answerWaiters();
}

void NetworkProbe::answerWaiters() {
  if (waiters_.empty()) return;
  auto waiters = std::move(waiters_);
  waiters_.clear();
  const std::string line = text(path_);
  for (auto& w : waiters) w(line);
}

std::string NetworkProbe::text(const std::optional<NetworkPath>& path) {
  std::set<NetworkKind::Interface> used;
  std::set<NetworkKind::Interface> available;
  std::vector<std::string> names;
  if (path) names = NetworkKind::upInterfaceNames(path->addresses);
  if (path && path->satisfied) {
    used = path->used;
    for (const auto& link : path->available) available.insert(link.kind);
    if (used.contains(NetworkKind::Interface::other)) {
      for (const auto& link : path->available) {
        if (link.kind == NetworkKind::Interface::other) names.push_back(link.name);
      }
    }
  }
  return NetworkKind::line(used, available, names);
}

}  // namespace tessaly
