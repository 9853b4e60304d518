#pragma once
// The host's signalling channels, at most one of each kind, in the order
// they were added; with the one-line summaries the settings show and the
// replacement of a channel. Main queue only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/HostController/Channel.h"

namespace tessaly {

class ChannelSet {
 public:
  using List = std::vector<std::shared_ptr<Channel>>;

  const List& all() const { return channels_; }
  // The first channel of that kind, ready or not.
  std::shared_ptr<Channel> first(Channel::Kind kind) const;
  // The ready channels of that kind, in order.
  List ready(Channel::Kind kind) const;
  bool anyReady() const;

  void append(std::shared_ptr<Channel> channel);
  // Tells every client to start, or to stop, in order. Channels stay listed.
  void startAll() const;
  void stopAll() const;

  // Replaces the channel of `kind`: the old one (the first of that kind),
  // when there is one, is handed to `retire` while still listed, then its
  // client is told to stop and it leaves the list. Then `replacement`, when
  // given, is appended and, with `start`, its client started.
  void replace(Channel::Kind kind, std::shared_ptr<Channel> replacement, bool start,
               const std::function<void(const std::shared_ptr<Channel>&)>& retire);

  // The summary of the first channel of that kind; none without one.
  std::optional<std::string> summary(Channel::Kind kind) const;
  // "The relay refused this computer's secret" for the error "unauthorized",
  // "Relay error: <code>" for any other, else "Connected" or "Connecting…".
  static std::string summary(const Channel& channel);

 private:
  List channels_;
};

}  // namespace tessaly
