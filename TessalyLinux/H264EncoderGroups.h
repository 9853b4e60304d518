#pragma once
// The H.264 encoder groups of one peer-connection factory: the groups its
// connections' video senders share (H264EncoderGroup), whether they share
// at all, the pictures converted for them (I420Pictures, so that a picture
// watched by several viewers is converted once per size) and the latencies
// measured through their encoders.
//
// Ownership: made by the factory as a shared object; each group and each
// video sender holds it, so an encoder still handing over pictures while
// the factory goes finds it.
//
// Threads: any.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "TessalyLinux/H264EncoderGroup.h"
#include "TessalyLinux/I420Pictures.h"

namespace tessaly {

class H264EncoderGroups : public std::enable_shared_from_this<H264EncoderGroups> {
 public:
  // `sharing`: senders share encoders; off, every sender encodes on its own
  // (for benchmarks that print both).
  static std::shared_ptr<H264EncoderGroups> make(bool sharing = true);
  explicit H264EncoderGroups(bool sharing);
  H264EncoderGroups(const H264EncoderGroups&) = delete;
  H264EncoderGroups& operator=(const H264EncoderGroups&) = delete;

  bool sharing() const { return sharing_; }

  // The group `member` belongs in, given the group it is in now (null for
  // none) and the pictures it was given last: that group while it still
  // fits, else a fitting group that was given one of them, else a new one.
  // `kbps` is the member's bitrate; `constrained` that its link lowered it,
  // so that it joins no group encoding at more. Null when no encoder can be
  // made.
  std::shared_ptr<H264EncoderGroup> place(const std::shared_ptr<H264EncoderGroup>& current,
                                          H264EncoderGroup::Member* member, const H264EncoderGroup::Key& key,
                                          unsigned kbps, bool constrained, const H264EncoderGroup::Recent& recent);

  // The conversions of the pictures the groups encode.
  I420Pictures& pictures() { return pictures_; }

  // The milliseconds from capture into the encoder and out of it of every
  // picture that carried its capture time since the last call (at most
  // 100000 of each).
  struct Latencies {
    std::vector<double> toEncoder;
    std::vector<double> toEncoded;
  };
  Latencies takeLatencies();
  void addToEncoder(double ms);
  void addToEncoded(double ms);

 private:
  const bool sharing_;
  I420Pictures pictures_;

  std::mutex mutex_;
  std::vector<std::weak_ptr<H264EncoderGroup>> groups_;  // oldest first
  uint64_t serial_ = 0;

  std::mutex latencyMutex_;
  Latencies latencies_;
};

}  // namespace tessaly
