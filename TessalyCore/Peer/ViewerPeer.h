#pragma once
// What the session features and the extra screens need of a viewer's peer
// connection: its "control" and "file" channels and its extra screen
// tracks. PeerSession is the one in production; the features and the
// captures know no more of it than this.
//
// Threads: pushExtra() only enqueues and never waits; everything else may
// be called from any thread.

#include <cstdint>
#include <span>
#include <string_view>

#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Support/PixelBuffer.h"

namespace tessaly {

class ViewerPeer {
 public:
  virtual ~ViewerPeer() = default;

  // ---- data channels ----
  // Encodes `value` with the wire rules and sends it as text on "control"
  // when that channel is open; otherwise (or when it cannot be encoded) the
  // message is dropped. Returns whether it was sent.
  template <class T>
  bool sendJSON(const T& value) {
    auto text = json::encode(value);
    if (!text) return false;
    return sendControl(*text);
  }
  // Raw text on "control" when it is open.
  virtual bool sendControl(std::string_view text) = 0;
  // A binary frame on "file" when it is open (never into a channel that is
  // not open: those bytes would be lost). False when not sent.
  virtual bool sendFile(std::span<const uint8_t> bytes) = 0;
  virtual bool sendFile(std::string_view bytes) = 0;
  // Bytes queued on "file" and not yet sent; 0 without the channel.
  virtual uint64_t fileBufferedAmount() const = 0;

  // ---- extra screens ----
  // The number of extra screen tracks.
  virtual int extraCount() const = 0;
  // Enables extra track `index` (0-based); disabling also drops the picture
  // held for it. An index out of range is ignored.
  virtual void setExtra(int index, bool enabled) = 0;
  // Queues one picture for extra track `index` (timestamp in nanoseconds).
  virtual void pushExtra(int index, PixelBufferRef picture, int64_t timestampNs) = 0;
};

}  // namespace tessaly
