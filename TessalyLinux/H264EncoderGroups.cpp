#include "TessalyLinux/H264EncoderGroups.h"

#include <algorithm>
#include <utility>

namespace tessaly {

std::shared_ptr<H264EncoderGroups> H264EncoderGroups::make(bool sharing) {
  return std::make_shared<H264EncoderGroups>(sharing);
}

H264EncoderGroups::H264EncoderGroups(bool sharing) : sharing_(sharing) {}

std::shared_ptr<H264EncoderGroup> H264EncoderGroups::place(const std::shared_ptr<H264EncoderGroup>& current,
                                                           H264EncoderGroup::Member* member,
                                                           const H264EncoderGroup::Key& key, unsigned kbps,
                                                           bool constrained, const H264EncoderGroup::Recent& recent) {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<H264EncoderGroup>> groups;
  std::erase_if(groups_, [&](const std::weak_ptr<H264EncoderGroup>& weak) {
    auto g = weak.lock();
    if (!g) return true;
    groups.push_back(std::move(g));
    return false;
  });
  auto fits = [&](const H264EncoderGroup& g) {
    if (&g == current.get() || !(g.key_ == key) || !sharing_) return false;
    std::lock_guard groupLock(g.mutex_);
    return !g.stopped_ && !g.members_.empty() && g.wasGiven(recent) && (!constrained || g.kbps_ <= kbps);
  };
  const bool stays = current && current->key_ == key && [&] {
    std::lock_guard groupLock(current->mutex_);
    return std::any_of(current->members_.begin(), current->members_.end(),
                       [&](const H264EncoderGroup::Entry& e) { return e.member == member; });
  }();
  if (stays) {
    if (current->memberCount() > 1) return current;
    // Alone: an older group that fits takes it in, and this encoder stops.
    for (const auto& g : groups) {
      if (g->serial_ >= current->serial_ || !fits(*g)) continue;
      current->leave(member);
      g->join(member, kbps);
      return g;
    }
    return current;
  }
  if (current) current->leave(member);
  for (const auto& g : groups) {
    if (!fits(*g)) continue;
    g->join(member, kbps);
    return g;
  }
  auto g = std::make_shared<H264EncoderGroup>(H264EncoderGroup::Token{}, shared_from_this(), key, ++serial_);
  if (!g->start(kbps)) return nullptr;
  g->join(member, kbps);
  groups_.push_back(g);
  return g;
}

H264EncoderGroups::Latencies H264EncoderGroups::takeLatencies() {
  std::lock_guard lock(latencyMutex_);
  return std::exchange(latencies_, {});
}

namespace {
void addLatency(std::vector<double>& to, double ms) {
  if (to.size() < 100'000) to.push_back(ms);
}
}  // namespace

void H264EncoderGroups::addToEncoder(double ms) {
  std::lock_guard lock(latencyMutex_);
  addLatency(latencies_.toEncoder, ms);
}

void H264EncoderGroups::addToEncoded(double ms) {
  std::lock_guard lock(latencyMutex_);
  addLatency(latencies_.toEncoded, ms);
}

}  // namespace tessaly
