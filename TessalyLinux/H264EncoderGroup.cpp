#include "TessalyLinux/H264EncoderGroup.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "TessalyLinux/GstBusDrop.h"
#include "TessalyLinux/H264EncoderGroups.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

namespace {

// Pictures the leader handed over that a member's are checked against:
// enough for a member whose queue runs some pictures behind.
constexpr size_t remembered = 16;
// Pictures a member keeps for the check: enough for one whose queue runs a
// few pictures ahead.
constexpr size_t recentKept = 8;
// Pictures in a row a member may be given that the group was not.
constexpr int allowedMisses = 4;

// Encoder pipelines made and not yet finalised.
std::atomic<int> runningGroups{0};
std::atomic<uint64_t> repeatsWritten{0};

GstClockTime steadyNanoseconds(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
  return static_cast<GstClockTime>(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

bool sameOwner(const std::weak_ptr<PixelBuffer>& a, const PixelBufferRef& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

H264EncoderGroup::H264EncoderGroup(Token, std::shared_ptr<H264EncoderGroups> owner, const Key& key, uint64_t serial)
    : owner_(std::move(owner)), key_(key), serial_(serial) {}

H264EncoderGroup::~H264EncoderGroup() {
  stop();
  for (GstElement* e : {appsrc_, encoder_, pipeline_}) {
    if (e) gst_object_unref(e);
  }
  if (caps_) gst_caps_unref(caps_);
}

GstCaps* H264EncoderGroup::handedOverCaps() {
  static GstCaps* caps = gst_caps_new_empty_simple("timestamp/x-tessaly-branch-entry");  // kept for the process
  return caps;
}

GstCaps* H264EncoderGroup::captureCaps() {
  static GstCaps* caps = gst_caps_new_empty_simple("timestamp/x-tessaly-capture");  // kept for the process
  return caps;
}

int H264EncoderGroup::running() { return runningGroups.load(); }

uint64_t H264EncoderGroup::repeatsWithoutEncoding() { return repeatsWritten.load(); }

void H264EncoderGroup::remember(Recent& recent, const PixelBufferRef& picture) {
  if (!recent.empty() && sameOwner(recent.back(), picture)) return;
  recent.push_back(picture);
  while (recent.size() > recentKept) recent.pop_front();
}

void H264EncoderGroup::join(Member* member, unsigned kbps) {
  std::lock_guard lock(mutex_);
  members_.push_back(Entry{member, kbps, 0});
  if (members_.size() == 1) {
    applyBitrate(kbps);
  } else {
    // The newcomer's decoder starts at a key frame.
    needKeyFrame_ = true;
  }
}

bool H264EncoderGroup::start(unsigned kbps) {
  pipeline_ = gst_pipeline_new(nullptr);
  if (pipeline_) {
    runningGroups.fetch_add(1);
    g_object_weak_ref(G_OBJECT(pipeline_), [](gpointer, GObject*) { runningGroups.fetch_sub(1); }, nullptr);
  }
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* encoder = gst_element_factory_make("x264enc", nullptr);
  GstElement* profileFilter = gst_element_factory_make("capsfilter", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  GstElement* all[] = {src, encoder, profileFilter, sink};
  if (!pipeline_ || std::any_of(std::begin(all), std::end(all), [](GstElement* e) { return e == nullptr; })) {
    for (GstElement* e : all) {
      if (e) gst_object_unref(gst_object_ref_sink(e));
    }
    Log::error("rtc: a GStreamer element of the video encoder is missing");
    return false;
  }
  // The newest picture only: an encoder that falls behind drops the older.
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "max-buffers", guint64(2),
               "block", FALSE, nullptr);
  gst_util_set_object_arg(G_OBJECT(src), "leaky-type", "downstream");
  // I420 as libyuv makes it (I420Pictures): BT.601, limited range. The
  // frame rate is the most the group sends: without one, x264 takes the
  // input as of variable rate and holds each picture back until the next
  // arrives, which on a still screen is the repeat half a second on.
  const int fps = key_.maxFramerate >= 1 ? static_cast<int>(std::lround(key_.maxFramerate)) : 30;
  GstCaps* raw = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, key_.width,
                                     "height", G_TYPE_INT, key_.height, "framerate", GST_TYPE_FRACTION, fps, 1,
                                     "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, "colorimetry", G_TYPE_STRING,
                                     "bt601", nullptr);
  gst_app_src_set_caps(GST_APP_SRC(src), raw);
  gst_caps_unref(raw);
  // No look-ahead of any kind: each picture leaves the encoder as soon as
  // it is encoded.
  // A quantiser floor: below it x264 spends the whole bitrate on a still
  // picture again and again (the rounding it adds each time is what it
  // corrects the next), so the picture never settles and its repeats can
  // never be written without encoding. At 16 the picture is as good as the
  // eye can tell.
  g_object_set(encoder, "bitrate", guint(kbps), "key-int-max", 75u, "b-adapt", FALSE, "bframes", 0u, "rc-lookahead",
               0, "sync-lookahead", 0, "sliced-threads", TRUE, "threads", 4u, "vbv-buf-capacity", 200u, "qp-min",
               16u, nullptr);
  gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
  gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
  GstCaps* profile = gst_caps_from_string("video/x-h264,profile=constrained-baseline,stream-format=byte-stream");
  g_object_set(profileFilter, "caps", profile, nullptr);
  gst_caps_unref(profile);
  g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, "max-buffers", 0u, "drop", FALSE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
    onSample(GST_ELEMENT(appsink), *static_cast<H264EncoderGroup*>(data));
    return GST_FLOW_OK;
  };
  // The group outlives its pipeline's streaming: stop() comes first.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
  gst_bin_add_many(GST_BIN(pipeline_), src, encoder, profileFilter, sink, nullptr);
  appsrc_ = GST_ELEMENT(gst_object_ref(src));
  encoder_ = GST_ELEMENT(gst_object_ref(encoder));
  kbps_ = kbps;
  if (!gst_element_link_many(src, encoder, profileFilter, sink, nullptr)) {
    Log::error("rtc: could not link the video encoder");
    return false;
  }
  dropBusMessages(pipeline_, "rtc: encoder error: ");
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    Log::error("rtc: the video encoder does not start");
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    return false;
  }
  return true;
}

void H264EncoderGroup::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || !pipeline_) {
      stopped_ = true;
      return;
    }
    stopped_ = true;
  }
  gst_element_set_state(pipeline_, GST_STATE_NULL);
}

bool H264EncoderGroup::wasGiven(const Recent& recent) const {
  for (const auto& r : recent) {
    const auto picture = r.lock();
    if (picture && std::any_of(given_.begin(), given_.end(), [&](const auto& g) { return sameOwner(g, picture); }))
      return true;
  }
  return false;
}

bool H264EncoderGroup::push(const Member* member, const PixelBufferRef& picture, const Recent& recent) {
  if (!picture) return true;
  bool forceKeyFrame = false;
  bool repeat = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    auto it = std::find_if(members_.begin(), members_.end(), [&](const Entry& e) { return e.member == member; });
    if (it == members_.end()) return false;
    if (it != members_.begin()) {
      if (wasGiven(recent)) {
        it->misses = 0;
        return true;
      }
      return ++it->misses < allowedMisses;
    }
    std::erase_if(given_, [](const auto& g) { return g.expired(); });
    repeat = !given_.empty() && sameOwner(given_.back(), picture);
    if (!repeat) given_.push_back(picture);
    if (given_.size() > remembered) given_.erase(given_.begin());
    const auto now = std::chrono::steady_clock::now();
    if (key_.maxFramerate > 0 && lastEncode_) {
      // A little slack so that a source at exactly the limit is not thinned.
      const auto minGap = std::chrono::duration<double>(0.9 / key_.maxFramerate);
      if (now - *lastEncode_ < minGap) return true;
    }
    lastEncode_ = now;
    forceKeyFrame = std::exchange(needKeyFrame_, false);
  }
  if (repeat && !forceKeyFrame && writeRepeat()) return true;
  // Scaled and converted once per picture and size, whichever encoder asks
  // first; the encoder's own buffer shares the pixels and carries its own
  // times.
  GstBuffer* converted = owner_->pictures().get(picture, key_.width, key_.height);
  if (!converted) return true;
  GstBuffer* buffer = gst_buffer_copy(converted);
  gst_buffer_unref(converted);
  if (forceKeyFrame)
    gst_element_send_event(encoder_, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  const GstClockTime entered = steadyNanoseconds();
  gst_buffer_add_reference_timestamp_meta(buffer, handedOverCaps(), entered, GST_CLOCK_TIME_NONE);
  if (picture->captureTime() != std::chrono::steady_clock::time_point{}) {
    const GstClockTime captured = steadyNanoseconds(picture->captureTime());
    gst_buffer_add_reference_timestamp_meta(buffer, captureCaps(), captured, GST_CLOCK_TIME_NONE);
    if (entered >= captured)
      owner_->addToEncoder(static_cast<double>(entered - captured) / 1e6);
  }
  {
    std::lock_guard delivering(deliverMutex_);
    lastHandedOver_ = entered;
  }
  gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
  return true;
}

void H264EncoderGroup::onSample(GstElement* sink, H264EncoderGroup& group) {
  GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
  if (!sample) return;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  if (buffer && caps) {
    if (const GstReferenceTimestampMeta* captured = gst_buffer_get_reference_timestamp_meta(buffer, captureCaps())) {
      const GstClockTime now = steadyNanoseconds();
      if (now >= captured->timestamp)
        group.owner_->addToEncoded(static_cast<double>(now - captured->timestamp) / 1e6);
    }
    std::lock_guard delivering(group.deliverMutex_);
    if (const GstReferenceTimestampMeta* entered = gst_buffer_get_reference_timestamp_meta(buffer, handedOverCaps()))
      group.lastEncoded_ = entered->timestamp;
    if (group.caps_ != caps) gst_caps_replace(&group.caps_, caps);
    // Frame numbers moved on past the repeats written since the last key
    // frame, where there were any.
    GstBuffer* sent = buffer;
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      auto moved = group.repeats_.pass(map.data, map.size);
      gst_buffer_unmap(buffer, &map);
      if (moved) {
        sent = gst_buffer_new_memdup(moved->data(), moved->size());
        gst_buffer_copy_into(sent, buffer,
                             GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_META),
                             0, static_cast<gsize>(-1));
      }
    }
    group.deliverAll(sent, caps);
    if (sent != buffer) gst_buffer_unref(sent);
  }
  gst_sample_unref(sample);
}

void H264EncoderGroup::deliverAll(GstBuffer* encoded, GstCaps* caps) {
  std::vector<Member*> members;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : members_) members.push_back(e.member);
  }
  for (Member* m : members) m->deliver(encoded, caps);
}

bool H264EncoderGroup::writeRepeat() {
  std::lock_guard delivering(deliverMutex_);
  // Only once the encoder gave back the last picture handed to it: a repeat
  // must follow it.
  if (!caps_ || lastEncoded_ != lastHandedOver_ || !repeats_.canRepeat()) return false;
  const auto repeat = repeats_.repeat();
  GstBuffer* buffer = gst_buffer_new_memdup(repeat.data(), repeat.size());
  GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  deliverAll(buffer, caps_);
  gst_buffer_unref(buffer);
  repeatsWritten.fetch_add(1);
  return true;
}

void H264EncoderGroup::leave(const Member* member) {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(members_.begin(), members_.end(), [&](const Entry& e) { return e.member == member; });
    if (it == members_.end()) return;
    const bool led = it == members_.begin();
    members_.erase(it);
    last = members_.empty();
    if (!last && led) {
      // The next member leads, at its own bitrate.
      applyBitrate(members_.front().kbps);
      members_.front().misses = 0;
    }
  }
  // A hand-over under way to the member ends before it is let go.
  { std::lock_guard delivering(deliverMutex_); }
  if (last) stop();
}

bool H264EncoderGroup::setBitrate(const Member* member, unsigned kbps) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(members_.begin(), members_.end(), [&](const Entry& e) { return e.member == member; });
  if (it == members_.end()) return true;
  const unsigned before = it->kbps;
  if (members_.size() > 1 && kbps < before && kbps < kbps_) return false;
  it->kbps = kbps;
  if (it == members_.begin()) applyBitrate(kbps);
  return true;
}

void H264EncoderGroup::applyBitrate(unsigned kbps) {
  if (kbps == kbps_ || !encoder_) {
    kbps_ = kbps;
    return;
  }
  kbps_ = kbps;
  g_object_set(encoder_, "bitrate", guint(kbps), nullptr);
}

void H264EncoderGroup::requestKeyFrame() {
  std::lock_guard lock(mutex_);
  needKeyFrame_ = true;
}

unsigned H264EncoderGroup::bitrate() const {
  std::lock_guard lock(mutex_);
  return kbps_;
}

size_t H264EncoderGroup::memberCount() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

bool H264EncoderGroup::leads(const Member* member) const {
  std::lock_guard lock(mutex_);
  return !members_.empty() && members_.front().member == member;
}

}  // namespace tessaly
