#include "TessalyCore/HostController/ChannelSet.h"

#include <algorithm>

namespace tessaly {

std::shared_ptr<Channel> ChannelSet::first(Channel::Kind kind) const {
  for (const auto& c : channels_)
    if (c->kind == kind) return c;
  return nullptr;
}

ChannelSet::List ChannelSet::ready(Channel::Kind kind) const {
  List out;
  for (const auto& c : channels_)
    if (c->kind == kind && c->ready) out.push_back(c);
  return out;
}

bool ChannelSet::anyReady() const {
  return std::any_of(channels_.begin(), channels_.end(), [](const auto& c) { return c->ready; });
}

void ChannelSet::append(std::shared_ptr<Channel> channel) { channels_.push_back(std::move(channel)); }

void ChannelSet::startAll() const {
  // A copy: a client's start may report at once and change the list.
  for (const auto& c : List(channels_)) c->client->start();
}

void ChannelSet::stopAll() const {
  for (const auto& c : List(channels_)) c->client->stop();
}

void ChannelSet::replace(Channel::Kind kind, std::shared_ptr<Channel> replacement, bool start,
                         const std::function<void(const std::shared_ptr<Channel>&)>& retire) {
  if (auto old = first(kind)) {
    if (retire) retire(old);
    old->client->stop();
    channels_.erase(std::remove(channels_.begin(), channels_.end(), old), channels_.end());
  }
  if (replacement) {
    channels_.push_back(replacement);
    if (start) replacement->client->start();
  }
}

std::optional<std::string> ChannelSet::summary(Channel::Kind kind) const {
  auto c = first(kind);
  if (!c) return std::nullopt;
  return summary(*c);
}

std::string ChannelSet::summary(const Channel& channel) {
  if (channel.lastError) {
    if (*channel.lastError == "unauthorized") return "The relay refused this computer's secret";
    return "Relay error: " + *channel.lastError;
  }
  return channel.ready ? "Connected" : "Connecting\u2026";
}

}  // namespace tessaly
