#pragma once
// One H.264 encoder whose output several video senders share: the senders
// of different peer connections that send the same pictures at the same
// size, frame-rate limit and bitrate ceiling. Each picture is converted and
// encoded once, in a pipeline of its own
//   appsrc (I420) -> x264enc (ultrafast, zerolatency) -> caps (constrained
//   baseline) -> appsink
// and every encoded picture is handed to each member, which packetises and
// paces it in its own connection's pipeline.
//
// Who shares: a sender is placed, picture by picture, into a group of its
// parameters that was itself given one of the last pictures the sender was
// given (the same pixel buffer, never one at the same address), so senders
// of different screens never share. Each session's feeder runs on its own,
// so one sender may see a picture a little before another. A sender alone
// in its group moves into an older group that fits. The first member (the
// leader) feeds the group; the pictures the others are given only check
// that they still watch the same screen.
//
// Bitrate: the group encodes at the leader's bitrate. A member whose link
// tuning lowers its bitrate below the group's leaves the group and encodes
// on its own; it joins a group again only where the group's bitrate is no
// more than its own.
//
// Key frames: any member's request forces one for the whole group; a member
// that joins asks for one and is given nothing before it.
//
// Repeats: the leader hands its last picture again while the screen stands
// still. Once the encoder has nothing left to improve in it, the repeat is
// written without encoding (H264RepeatPictures) and handed to the members
// on the leader's thread, in order with the encoded pictures.
//
// Threads: any, except that no call may come from a member's deliver(). The
// encoded pictures come on the group's streaming thread, a repeat written
// without encoding on the thread that handed it over; a group stops its
// pipeline on the thread of the call that lets its last member go.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "TessalyCore/Support/PixelBuffer.h"
#include "TessalyLinux/H264RepeatPictures.h"

typedef struct _GstBuffer GstBuffer;
typedef struct _GstCaps GstCaps;
typedef struct _GstElement GstElement;

namespace tessaly {

class H264EncoderGroups;

class H264EncoderGroup : public std::enable_shared_from_this<H264EncoderGroup> {
 public:
  // What a group's members must agree on.
  struct Key {
    int width = 0;   // the size encoded
    int height = 0;
    double maxFramerate = 0;  // pictures per second; 0 for no limit
    std::optional<int64_t> maxBitrate;
    bool operator==(const Key&) const = default;
  };

  // The last few pictures a sender was given, the newest last.
  using Recent = std::deque<std::weak_ptr<PixelBuffer>>;
  // Adds `picture` to `recent`, keeping the last eight.
  static void remember(Recent& recent, const PixelBufferRef& picture);

  class Member {
   public:
    virtual ~Member() = default;
    // One encoded picture (an H.264 access unit in byte-stream form) and
    // its caps, on the group's streaming thread or, for a repeat written
    // without encoding, on the leader's; one at a time, in order. Neither
    // reference is handed over. Must not call into any group.
    virtual void deliver(GstBuffer* encoded, GstCaps* caps) = 0;
  };

  // A member is placed into its group by the factory's H264EncoderGroups.

  // Hands `picture` over from `member`, whose recent pictures (`recent`)
  // end with it: encoded (at the key's size) when the member leads the
  // group and the frame-rate limit allows. False when the member should
  // leave: none of its recent pictures was given to the group, four times
  // in a row.
  bool push(const Member* member, const PixelBufferRef& picture, const Recent& recent);
  // Lets the member go; the last one stops the encoder. Unknown members
  // are ignored. Once it returns the member is handed nothing more; every
  // member leaves before it is destroyed.
  void leave(const Member* member);
  // The member's bitrate. Answers false, changing nothing, when the member
  // should rather leave: its bitrate went down to below the group's while
  // others share the group.
  bool setBitrate(const Member* member, unsigned kbps);
  // The next picture the group encodes is a key frame.
  void requestKeyFrame();

  const Key& key() const { return key_; }
  unsigned bitrate() const;
  size_t memberCount() const;
  bool leads(const Member* member) const;

  // Encoders of the process whose pipeline GStreamer has not finalised yet:
  // a group's goes once it stopped and nothing holds the group.
  static int running();
  // Repeats of the process written without encoding, so far.
  static uint64_t repeatsWithoutEncoding();

  // The kinds of reference timestamp a picture carries through the encoder:
  // when it was handed to the group, and when it was captured (both on the
  // steady clock, in nanoseconds).
  static GstCaps* handedOverCaps();
  static GstCaps* captureCaps();

  ~H264EncoderGroup();
  H264EncoderGroup(const H264EncoderGroup&) = delete;
  H264EncoderGroup& operator=(const H264EncoderGroup&) = delete;

 private:
  friend class H264EncoderGroups;
  struct Token {};

 public:
  H264EncoderGroup(Token, std::shared_ptr<H264EncoderGroups> owner, const Key& key, uint64_t serial);

 private:
  struct Entry {
    Member* member = nullptr;  // leaves before it goes
    unsigned kbps = 0;
    int misses = 0;
  };
  bool start(unsigned kbps);
  void stop();
  void join(Member* member, unsigned kbps);
  bool wasGiven(const Recent& recent) const;  // mutex_ held
  void applyBitrate(unsigned kbps);                     // mutex_ held
  static void onSample(GstElement* sink, H264EncoderGroup& group);
  void deliverAll(GstBuffer* encoded, GstCaps* caps);  // deliverMutex_ held
  // Hands the members a repeat of the last picture written without
  // encoding; false when it must be encoded.
  bool writeRepeat();

  const std::shared_ptr<H264EncoderGroups> owner_;  // the pictures' conversions, the latency figures
  const Key key_;
  const uint64_t serial_;  // lower for older groups
  GstElement* pipeline_ = nullptr;
  GstElement* appsrc_ = nullptr;
  GstElement* encoder_ = nullptr;

  // Held while encoded pictures are handed to the members, so that a member
  // that left is never handed one afterwards.
  std::mutex deliverMutex_;
  H264RepeatPictures repeats_;        // deliverMutex_ held
  GstCaps* caps_ = nullptr;           // of the last encoded picture; deliverMutex_ held
  uint64_t lastHandedOver_ = 0;       // when the newest picture went to the encoder; deliverMutex_ held
  uint64_t lastEncoded_ = UINT64_MAX; // when the newest encoded one had; deliverMutex_ held
  mutable std::mutex mutex_;
  std::vector<Entry> members_;  // the leader first
  std::vector<std::weak_ptr<PixelBuffer>> given_;  // newest last
  unsigned kbps_ = 0;
  bool needKeyFrame_ = false;
  bool stopped_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastEncode_;
};

}  // namespace tessaly
