#include "TessalyLinux/PeerConnectionGStreamer.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "TessalyLinux/GstBusDrop.h"
#include "TessalyLinux/H264EncoderGroup.h"
#include "TessalyLinux/H264EncoderGroups.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

namespace {

void ensureGStreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Signal handlers keep their state alive through a heap copy of a shared
// pointer that GLib deletes when the handler is disconnected.
template <class State>
gulong connectSignal(gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<State>& state) {
  auto* holder = new std::shared_ptr<State>(state);
  return g_signal_connect_data(
      instance, signal, callback, holder,
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<State>*>(data); }, GConnectFlags(0));
}

template <class State>
State& stateOf(gpointer data) {
  return **static_cast<std::shared_ptr<State>*>(data);
}

// A promise whose reply runs `handler` (on webrtcbin's thread, or at once
// when the reply is already there). Never waited on.
GstPromise* promiseWith(std::function<void(GstPromise*)> handler) {
  auto* held = new std::function<void(GstPromise*)>(std::move(handler));
  return gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) { (*static_cast<std::function<void(GstPromise*)>*>(data))(promise); },
      held, [](gpointer data) { delete static_cast<std::function<void(GstPromise*)>*>(data); });
}

// The error of a promise reply, if any.
std::optional<std::string> promiseError(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return std::string("no reply");
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (!reply) return std::nullopt;
  if (gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error && error->message ? error->message : "error";
    if (error) g_error_free(error);
    return text;
  }
  return std::nullopt;
}

std::string percentEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string camelCase(const char* dashed) {
  std::string out;
  bool upper = false;
  for (const char* p = dashed; *p; ++p) {
    if (*p == '-') {
      upper = true;
    } else {
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
      upper = false;
    }
  }
  return out;
}

json::Value toJson(const GValue* v);

json::Value structureToJson(const GstStructure* s) {
  json::Value out = json::Value::object();
  gst_structure_foreach(
      s,
      [](GQuark field, const GValue* value, gpointer data) -> gboolean {
        (*static_cast<json::Value*>(data))[camelCase(g_quark_to_string(field))] = toJson(value);
        return TRUE;
      },
      &out);
  return out;
}

json::Value toJson(const GValue* v) {
  const GType t = G_VALUE_TYPE(v);
  switch (G_TYPE_FUNDAMENTAL(t)) {
    case G_TYPE_BOOLEAN: return static_cast<bool>(g_value_get_boolean(v));
    case G_TYPE_INT: return g_value_get_int(v);
    case G_TYPE_UINT: return g_value_get_uint(v);
    case G_TYPE_LONG: return static_cast<int64_t>(g_value_get_long(v));
    case G_TYPE_ULONG: return static_cast<uint64_t>(g_value_get_ulong(v));
    case G_TYPE_INT64: return static_cast<int64_t>(g_value_get_int64(v));
    case G_TYPE_UINT64: return static_cast<uint64_t>(g_value_get_uint64(v));
    case G_TYPE_FLOAT: {
      const double d = g_value_get_float(v);
      return std::isfinite(d) ? json::Value(d) : json::Value();
    }
    case G_TYPE_DOUBLE: {
      const double d = g_value_get_double(v);
      return std::isfinite(d) ? json::Value(d) : json::Value();
    }
    case G_TYPE_STRING: {
      const char* s = g_value_get_string(v);
      return s ? json::Value(s) : json::Value();
    }
    case G_TYPE_ENUM: {
      GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(t));
      GEnumValue* e = g_enum_get_value(klass, g_value_get_enum(v));
      json::Value out = e ? json::Value(e->value_nick) : json::Value(g_value_get_enum(v));
      g_type_class_unref(klass);
      return out;
    }
    default: break;
  }
  if (t == GST_TYPE_STRUCTURE) return structureToJson(gst_value_get_structure(v));
  gchar* text = gst_value_serialize(v);
  json::Value out = text ? json::Value(text) : json::Value();
  g_free(text);
  return out;
}

std::string statsTypeName(GstWebRTCStatsType type) {
  switch (type) {
    case GST_WEBRTC_STATS_CODEC: return "codec";
    case GST_WEBRTC_STATS_INBOUND_RTP: return "inbound-rtp";
    case GST_WEBRTC_STATS_OUTBOUND_RTP: return "outbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP: return "remote-inbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP: return "remote-outbound-rtp";
    case GST_WEBRTC_STATS_CSRC: return "csrc";
    case GST_WEBRTC_STATS_PEER_CONNECTION: return "peer-connection";
    case GST_WEBRTC_STATS_DATA_CHANNEL: return "data-channel";
    case GST_WEBRTC_STATS_STREAM: return "stream";
    case GST_WEBRTC_STATS_TRANSPORT: return "transport";
    case GST_WEBRTC_STATS_CANDIDATE_PAIR: return "candidate-pair";
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE: return "local-candidate";
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE: return "remote-candidate";
    case GST_WEBRTC_STATS_CERTIFICATE: return "certificate";
  }
  return "unknown";
}

// The media ids of a description's m-lines, in order.
std::vector<std::string> midsOf(const std::string& sdp) {
  std::vector<std::string> mids;
  size_t pos = 0;
  int mline = -1;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      ++mline;
      mids.emplace_back();
    } else if (mline >= 0 && line.rfind("a=mid:", 0) == 0) {
      mids[mline] = line.substr(6);
    }
    pos = end + 1;
  }
  return mids;
}

// Peer connection pipelines made and not yet finalised.
std::atomic<int> livePipelineCount{0};

struct GstObjectDeleter {
  void operator()(gpointer o) const {
    if (o) gst_object_unref(o);
  }
};

// ---- data channel ----

class DataChannelGStreamer final : public DataChannel {
 public:
  struct Shared {
    std::mutex mutex;
    std::weak_ptr<DataChannelObserver> observer;
    std::shared_ptr<DataChannelObserver> current() {
      std::lock_guard lock(mutex);
      return observer.lock();
    }
  };

  DataChannelGStreamer(GstWebRTCDataChannel* channel, std::string label)
      : channel_(channel), label_(std::move(label)), shared_(std::make_shared<Shared>()) {
    handlers_.push_back(connectSignal(channel_, "on-open", G_CALLBACK(onOpen), shared_));
    handlers_.push_back(connectSignal(channel_, "on-close", G_CALLBACK(onClose), shared_));
    handlers_.push_back(connectSignal(channel_, "on-message-string", G_CALLBACK(onString), shared_));
    handlers_.push_back(connectSignal(channel_, "on-message-data", G_CALLBACK(onData), shared_));
  }
  ~DataChannelGStreamer() override {
    disconnect();
    g_object_unref(channel_);
  }

  const std::string& label() const override { return label_; }

  DataChannelState state() const override {
    GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel_, "ready-state", &s, nullptr);
    switch (s) {
      case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::open;
      case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::closing;
      case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return DataChannelState::closed;
      default: return DataChannelState::connecting;
    }
  }

  uint64_t bufferedAmount() const override {
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount", &amount, nullptr);
    return amount;
  }

  bool send(std::span<const uint8_t> bytes, bool binary) override {
    if (state() != DataChannelState::open) return false;
    GError* error = nullptr;
    gboolean ok;
    if (binary) {
      GBytes* data = g_bytes_new(bytes.data(), bytes.size());
      ok = gst_webrtc_data_channel_send_data_full(channel_, data, &error);
      g_bytes_unref(data);
    } else {
      std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      ok = gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &error);
    }
    if (error) g_error_free(error);
    return ok;
  }

  void close() override {
    std::lock_guard lock(closeMutex_);
    if (closed_) return;
    closed_ = true;
    gst_webrtc_data_channel_close(channel_);
  }

  void setObserver(std::weak_ptr<DataChannelObserver> observer) override {
    std::lock_guard lock(shared_->mutex);
    shared_->observer = std::move(observer);
  }

 private:
  void disconnect() {
    for (gulong id : handlers_) g_signal_handler_disconnect(channel_, id);
    handlers_.clear();
  }
  static void onOpen(GstWebRTCDataChannel*, gpointer data) {
    if (auto o = stateOf<Shared>(data).current()) o->onStateChange(DataChannelState::open);
  }
  static void onClose(GstWebRTCDataChannel*, gpointer data) {
    if (auto o = stateOf<Shared>(data).current()) o->onStateChange(DataChannelState::closed);
  }
  static void onString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    if (auto o = stateOf<Shared>(data).current()) o->onMessage(text ? std::string(text) : std::string(), false);
  }
  static void onData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto o = stateOf<Shared>(data).current();
    if (!o) return;
    gsize size = 0;
    const void* p = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
    o->onMessage(p ? std::string(static_cast<const char*>(p), size) : std::string(), true);
  }

  GstWebRTCDataChannel* channel_;
  std::string label_;
  std::shared_ptr<Shared> shared_;
  std::vector<gulong> handlers_;
  std::mutex closeMutex_;
  bool closed_ = false;
};

// ---- video sender ----

constexpr int64_t defaultBitrate = 3'000'000;

// Pictures that came out of an encoder: how many in all, how many in the
// last second, and how long they spent in the branch before that. Fed on the
// encoder's streaming thread.
class EncodeCount {
 public:
  using Clock = std::chrono::steady_clock;
  struct Reading {
    int64_t total = 0;
    int64_t lastSecond = 0;
    double seconds = 0;
  };
  // One picture out at `at`, `seconds` after it entered the branch (none
  // when not known).
  void add(Clock::time_point at, std::optional<double> seconds) {
    std::lock_guard lock(mutex_);
    ++total_;
    if (seconds) seconds_ += *seconds;
    recent_.push_back(at);
    prune(at);
  }
  Reading read(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    prune(now);
    return {total_, static_cast<int64_t>(recent_.size()), seconds_};
  }

 private:
  void prune(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= std::chrono::seconds(1)) recent_.pop_front();
  }
  std::mutex mutex_;
  int64_t total_ = 0;
  double seconds_ = 0;
  std::deque<Clock::time_point> recent_;
};

class VideoSenderGStreamer final : public VideoSender, public H264EncoderGroup::Member {
 public:
  VideoSenderGStreamer(std::shared_ptr<H264EncoderGroups> encoders, std::shared_ptr<std::atomic<bool>> playing,
                       int payloadType, uint32_t ssrc)
      : encoders_(std::move(encoders)),
        playing_(std::move(playing)),
        payloadType_(payloadType),
        ssrc_(ssrc),
        encodes_(std::make_shared<EncodeCount>()) {
    params_.encodings.resize(1);
  }
  ~VideoSenderGStreamer() override {
    stop();
    if (appsrc_) gst_object_unref(appsrc_);
    if (output_) gst_object_unref(output_);
    if (transceiver_) gst_object_unref(transceiver_);
    if (caps_) gst_caps_unref(caps_);
  }

  // Builds the branch inside `pipeline` and links it to a new sink pad of
  // `webrtc`, named by `streamId` in the offer. False when an element is
  // missing or a link fails.
  bool build(GstElement* pipeline, GstElement* webrtc, const std::string& streamId) {
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
    GstElement* rtpFilter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* all[] = {src, pay, rtpFilter};
    if (std::any_of(std::begin(all), std::end(all), [](GstElement* e) { return e == nullptr; })) {
      for (GstElement* e : all) {
        if (e) gst_object_unref(gst_object_ref_sink(e));
      }
      Log::error("rtc: a GStreamer element of the video branch is missing");
      return false;
    }
    // Encoded pictures, stamped on this pipeline's clock as they come.
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block", FALSE, nullptr);
    g_object_set(pay, "config-interval", -1, "pt", guint(payloadType_), "mtu", 1200u, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    // The SSRC fixed in the caps: webrtcbin writes a section's stream name
    // (its "a=ssrc:<n> msid:" lines) only for a sink whose caps carry one, and
    // the payloader takes it from there.
    GstCaps* rtp = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                       G_TYPE_STRING, "H264", "payload", G_TYPE_INT, payloadType_, "clock-rate",
                                       G_TYPE_INT, 90000, "ssrc", G_TYPE_UINT, guint(ssrc_), nullptr);
    g_object_set(rtpFilter, "caps", rtp, nullptr);
    gst_caps_unref(rtp);

    gst_bin_add_many(GST_BIN(pipeline), src, pay, rtpFilter, nullptr);
    if (!gst_element_link_many(src, pay, rtpFilter, nullptr)) {
      Log::error("rtc: could not link the video branch");
      return false;
    }
    GstPad* sink = gst_element_request_pad_simple(webrtc, "sink_%u");
    if (!sink) return false;
    g_object_set(sink, "msid", streamId.c_str(), nullptr);
    GstPad* out = gst_element_get_static_pad(rtpFilter, "src");
    const bool linked = gst_pad_link(out, sink) == GST_PAD_LINK_OK;
    output_ = out;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    gst_object_unref(sink);
    if (!linked || !transceiver) {
      if (transceiver) gst_object_unref(transceiver);
      return false;
    }
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE, nullptr);
    transceiver_ = transceiver;
    for (GstElement* e : all) gst_element_sync_state_with_parent(e);
    appsrc_ = GST_ELEMENT(gst_object_ref(src));
    forwardKeyFrameRequests(src);
    return true;
  }

  // Leaves the encoder group; nothing more is encoded for this sender.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    leaveGroup();
  }

  // What webrtcbin's statistics leave out about this sender's stream.
  PeerConnectionFactoryGStreamer::EncoderFigures figures() const {
    PeerConnectionFactoryGStreamer::EncoderFigures f;
    if (GstCaps* caps = gst_pad_get_current_caps(output_)) {
      guint ssrc = 0;
      if (gst_caps_get_size(caps) > 0 && gst_structure_get_uint(gst_caps_get_structure(caps, 0), "ssrc", &ssrc)) {
        f.ssrc = ssrc;
      }
      gst_caps_unref(caps);
    }
    {
      std::lock_guard lock(mutex_);
      f.width = scaledWidth_;
      f.height = scaledHeight_;
    }
    const auto reading = encodes_->read(std::chrono::steady_clock::now());
    f.framesEncoded = reading.total;
    f.framesPerSecond = reading.lastSecond;
    f.totalEncodeSeconds = reading.seconds;
    return f;
  }

  uint32_t ssrc() const { return ssrc_; }

  std::optional<std::string> mid() const override {
    gchar* mid = nullptr;
    g_object_get(transceiver_, "mid", &mid, nullptr);
    if (!mid) return std::nullopt;
    std::string out(mid);
    g_free(mid);
    return out;
  }

  void setEnabled(bool enabled) override {
    std::lock_guard lock(mutex_);
    enabled_.store(enabled);
    // A disabled track gives its share of the encoder up.
    if (!enabled) leaveGroup();
  }

  // The next picture is encoded as a key frame (pictures sent before the
  // link was up are lost, so the viewer would otherwise wait for its own
  // key-frame request to come through).
  void requestKeyFrame() {
    if (auto g = group()) g->requestKeyFrame();
  }

  void pushFrame(const PixelBufferRef& picture, int64_t) override {
    if (!picture) return;
    std::lock_guard lock(mutex_);
    if (stopped_ || !enabled_.load() || !playing_->load()) return;
    if (picture->width() != width_ || picture->height() != height_) {
      width_ = picture->width();
      height_ = picture->height();
      applyScale();
    }
    const auto& e = params_.encodings.front();
    const H264EncoderGroup::Key key{scaledWidth_, scaledHeight_, e.maxFramerate.value_or(0), e.maxBitrateBps};
    H264EncoderGroup::remember(recent_, picture);
    auto current = group();
    auto placed = encoders_->place(current, this, key, kbps(), constrained_, recent_);
    if (placed != current) {
      // Whatever came before, this stream carries on at the next key frame.
      waitingForKey_.store(true);
      std::lock_guard groupLock(groupMutex_);
      group_ = placed;
    }
    if (!placed) return;
    if (wantKeyFrame_.exchange(false)) placed->requestKeyFrame();
    if (!placed->push(this, picture, recent_)) leaveGroup();
  }

  // An encoded picture of the group, passed on to this branch's payloader.
  void deliver(GstBuffer* encoded, GstCaps* caps) override {
    if (!enabled_.load() || !playing_->load()) return;
    std::lock_guard lock(deliverMutex_);
    const bool key = !GST_BUFFER_FLAG_IS_SET(encoded, GST_BUFFER_FLAG_DELTA_UNIT);
    if (waitingForKey_.load()) {
      if (!key) return;
      waitingForKey_.store(false);
    }
    if (gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc_)) >= queuedLimit) {
      // This link does not keep up; what it lost, a key frame mends.
      waitingForKey_.store(true);
      wantKeyFrame_.store(true);
      return;
    }
    if (!caps_ || !gst_caps_is_equal(caps_, caps)) {
      if (caps_) gst_caps_unref(caps_);
      caps_ = gst_caps_ref(caps);
      gst_app_src_set_caps(GST_APP_SRC(appsrc_), caps);
    }
    // The pixels shared, the times this pipeline's own.
    GstBuffer* buffer = gst_buffer_copy(encoded);
    GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
    std::optional<double> seconds;
    const auto now = std::chrono::steady_clock::now();
    if (const GstReferenceTimestampMeta* entry =
            gst_buffer_get_reference_timestamp_meta(encoded, H264EncoderGroup::handedOverCaps())) {
      const auto ns = static_cast<GstClockTime>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
      if (ns >= entry->timestamp) seconds = static_cast<double>(ns - entry->timestamp) / 1e9;
    }
    encodes_->add(now, seconds);
    gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
  }

  std::vector<std::string> codecs() const override { return {"H264", "rtx"}; }

  bool setCodecPreferences(const std::vector<std::string>& names) override {
    if (std::find(names.begin(), names.end(), "H264") == names.end()) return false;
    const bool nack = std::find(names.begin(), names.end(), "rtx") != names.end();
    g_object_set(transceiver_, "do-nack", nack ? TRUE : FALSE, nullptr);
    return true;
  }

  RtpSendParameters parameters() const override {
    std::lock_guard lock(mutex_);
    return params_;
  }

  bool setParameters(const RtpSendParameters& parameters) override {
    if (parameters.encodings.size() != 1) return false;
    std::lock_guard lock(mutex_);
    params_ = parameters;
    applyScale();
    applyBitrate();
    return true;
  }

  void setTargetBitrate(int64_t bps) override {
    std::lock_guard lock(mutex_);
    target_ = bps;
    applyBitrate();
  }

  // The encoder this sender's pictures go through now; null for none.
  std::shared_ptr<H264EncoderGroup> group() const {
    std::lock_guard lock(groupMutex_);
    return group_;
  }

 private:
  // Encoded pictures waiting for the payloader beyond which the branch
  // drops them and waits for a key frame.
  static constexpr guint64 queuedLimit = 30;

  // Called with mutex_ held.
  void leaveGroup() {
    std::shared_ptr<H264EncoderGroup> g;
    {
      std::lock_guard lock(groupMutex_);
      g = std::move(group_);
      group_.reset();
    }
    if (g) g->leave(this);
  }

  void applyScale() {
    if (width_ <= 0 || height_ <= 0) return;
    double scale = params_.encodings.front().scaleResolutionDownBy.value_or(1.0);
    if (!(scale >= 1.0)) scale = 1.0;
    scaledWidth_ = std::max(2, static_cast<int>(std::lround(width_ / scale)) & ~1);
    scaledHeight_ = std::max(2, static_cast<int>(std::lround(height_ / scale)) & ~1);
  }

  // The bitrate this sender asks of its encoder, in kbit/s.
  guint kbps() const {
    const auto& e = params_.encodings.front();
    int64_t bps = target_.value_or(defaultBitrate);
    if (e.maxBitrateBps) bps = std::min(bps, *e.maxBitrateBps);
    if (e.minBitrateBps) bps = std::max(bps, *e.minBitrateBps);
    return static_cast<guint>(std::clamp<int64_t>(bps / 1000, 16, 2'000'000));
  }

  // Called with mutex_ held.
  void applyBitrate() {
    const guint kbps = this->kbps();
    if (kbps == appliedKbps_) return;
    appliedKbps_ = kbps;
    auto g = group();
    if (g && !g->setBitrate(this, kbps)) {
      // The link asks for less than the others get: encoded on its own.
      constrained_ = true;
      leaveGroup();
    }
  }

  // A key-frame request of the viewer (webrtcbin's upstream force-key-unit
  // event reaching this branch's source) goes to the encoder the branch
  // shares.
  void forwardKeyFrameRequests(GstElement* src) {
    GstPad* pad = gst_element_get_static_pad(src, "src");
    if (!pad) return;
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
          if (event && gst_video_event_is_force_key_unit(event)) {
            if (auto sender = static_cast<std::weak_ptr<VideoSenderGStreamer>*>(data)->lock()) sender->requestKeyFrame();
          }
          return GST_PAD_PROBE_OK;
        },
        new std::weak_ptr<VideoSenderGStreamer>(self_),
        [](gpointer data) { delete static_cast<std::weak_ptr<VideoSenderGStreamer>*>(data); });
    gst_object_unref(pad);
  }

 public:
  // Set by the connection right after making the sender.
  std::weak_ptr<VideoSenderGStreamer> self_;

 private:
  const std::shared_ptr<H264EncoderGroups> encoders_;
  std::shared_ptr<std::atomic<bool>> playing_;
  int payloadType_;
  uint32_t ssrc_;
  std::shared_ptr<EncodeCount> encodes_;
  GstPad* output_ = nullptr;  // the branch's RTP output, whose caps carry the SSRC
  GstElement* appsrc_ = nullptr;
  GstWebRTCRTPTransceiver* transceiver_ = nullptr;

  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::atomic<bool> enabled_{true};
  int width_ = 0, height_ = 0;
  int scaledWidth_ = 0, scaledHeight_ = 0;
  RtpSendParameters params_;
  std::optional<int64_t> target_;
  guint appliedKbps_ = 0;
  bool constrained_ = false;
  H264EncoderGroup::Recent recent_;  // the pictures this sender was given last

  mutable std::mutex groupMutex_;
  std::shared_ptr<H264EncoderGroup> group_;

  std::mutex deliverMutex_;
  GstCaps* caps_ = nullptr;  // of the last picture handed to the payloader
  std::atomic<bool> waitingForKey_{true};
  std::atomic<bool> wantKeyFrame_{false};
};

// ---- peer connection ----

class PeerConnectionGStreamer final : public PeerConnection {
 public:
  struct Shared {
    std::mutex mutex;
    std::weak_ptr<PeerConnectionObserver> observer;
    std::vector<std::string> localMids;
    std::vector<std::weak_ptr<VideoSenderGStreamer>> senders;
    std::shared_ptr<PeerConnectionObserver> current() {
      std::lock_guard lock(mutex);
      return observer.lock();
    }
  };

  static std::unique_ptr<PeerConnectionGStreamer> make(const PeerConnectionConfig& config,
                                                       std::shared_ptr<H264EncoderGroups> encoders) {
    ensureGStreamer();
    std::unique_ptr<PeerConnectionGStreamer> pc(new PeerConnectionGStreamer(std::move(encoders)));
    if (!pc->build(config)) return nullptr;
    return pc;
  }

  ~PeerConnectionGStreamer() override {
    close();
    if (webrtc_) gst_object_unref(webrtc_);
  }

  void setObserver(std::weak_ptr<PeerConnectionObserver> observer) override {
    std::lock_guard lock(shared_->mutex);
    shared_->observer = std::move(observer);
  }

  std::shared_ptr<VideoSender> addVideoTrack(const std::string&, const std::string& streamId) override {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    // Each track its own payload type, so a viewer can tell the bundled
    // streams apart before it has seen their SSRCs.
    // Each its own SSRC too, none of them 0.
    uint32_t ssrc = 0;
    auto taken = [&](uint32_t n) {
      return std::any_of(senders_.begin(), senders_.end(), [n](const auto& s) { return s->ssrc() == n; });
    };
    while (ssrc == 0 || taken(ssrc)) ssrc = g_random_int();
    auto sender =
        std::make_shared<VideoSenderGStreamer>(encoders_, playing_, 96 + 2 * static_cast<int>(senders_.size()), ssrc);
    sender->self_ = sender;
    if (!sender->build(pipeline_, webrtc_, streamId)) return nullptr;
    senders_.push_back(sender);
    std::lock_guard sharedLock(shared_->mutex);
    shared_->senders.push_back(sender);
    return sender;
  }

  std::shared_ptr<DataChannel> createDataChannel(const std::string& label, const DataChannelOptions& options) override {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    GstStructure* opts = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, options.ordered ? TRUE : FALSE, nullptr);
    if (options.maxRetransmits) gst_structure_set(opts, "max-retransmits", G_TYPE_INT, *options.maxRetransmits, nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), opts, &channel);
    gst_structure_free(opts);
    if (!channel) return nullptr;
    return std::make_shared<DataChannelGStreamer>(channel, label);
  }

  void createOffer(std::function<void(Expected<std::string>)> done) override {
    std::lock_guard lock(mutex_);
    if (closed_ || !play()) {
      done(unexpected("the peer connection is closed"));
      return;
    }
    GstPromise* promise = promiseWith([done](GstPromise* p) {
      if (auto error = promiseError(p)) {
        done(unexpected(*error));
        return;
      }
      const GstStructure* reply = gst_promise_get_reply(p);
      GstWebRTCSessionDescription* offer = nullptr;
      if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
      if (!offer) {
        done(unexpected(noOfferError));
        return;
      }
      gchar* text = gst_sdp_message_as_text(offer->sdp);
      std::string sdp = text ? text : "";
      g_free(text);
      gst_webrtc_session_description_free(offer);
      done(std::move(sdp));
    });
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
    gst_promise_unref(promise);
  }

  void setLocalDescription(const std::string& type, const std::string& sdp, PeerCompletion done) override {
    // Before webrtcbin sees the description: it starts gathering at once, and
    // each candidate it reports looks up the media id of its m-line here.
    {
      std::lock_guard lock(shared_->mutex);
      shared_->localMids = midsOf(sdp);
    }
    setDescription("set-local-description", type, sdp, std::move(done));
  }

  void setRemoteDescription(const std::string& type, const std::string& sdp, PeerCompletion done) override {
    setDescription("set-remote-description", type, sdp, std::move(done));
  }

  void addIceCandidate(const std::string& candidate, int sdpMLineIndex, const std::optional<std::string>&) override {
    std::lock_guard lock(mutex_);
    if (closed_ || sdpMLineIndex < 0) return;
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(sdpMLineIndex), candidate.c_str());
  }

  void getStats(std::function<void(std::vector<StatsEntry>)> done) override {
    std::lock_guard lock(mutex_);
    if (closed_) {
      done({});
      return;
    }
    GstPromise* promise = promiseWith([done, shared = shared_](GstPromise* p) {
      std::vector<StatsEntry> out;
      if (!promiseError(p)) {
        if (const GstStructure* reply = gst_promise_get_reply(p)) {
          gst_structure_foreach(
              reply,
              [](GQuark field, const GValue* value, gpointer data) -> gboolean {
                if (G_VALUE_TYPE(value) != GST_TYPE_STRUCTURE) return TRUE;
                const GstStructure* s = gst_value_get_structure(value);
                StatsEntry e;
                e.id = g_quark_to_string(field);
                GstWebRTCStatsType type;
                if (gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) {
                  e.type = statsTypeName(type);
                }
                e.values = structureToJson(s);
                e.values.erase("type");
                static_cast<std::vector<StatsEntry>*>(data)->push_back(std::move(e));
                return TRUE;
              },
              &out);
        }
      }
      std::vector<std::weak_ptr<VideoSenderGStreamer>> senders;
      {
        std::lock_guard lock(shared->mutex);
        senders = shared->senders;
      }
      std::vector<PeerConnectionFactoryGStreamer::EncoderFigures> figures;
      for (auto& weak : senders) {
        if (auto sender = weak.lock()) figures.push_back(sender->figures());
      }
      PeerConnectionFactoryGStreamer::addEncoderFigures(out, figures);
      done(std::move(out));
    });
    g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
  }

  void close() override {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    playing_->store(false);
    {
      std::lock_guard observerLock(shared_->mutex);
      shared_->observer.reset();
    }
    if (webrtc_) {
      for (gulong id : handlers_) g_signal_handler_disconnect(webrtc_, id);
      handlers_.clear();
    }
    // No encoder hands this connection anything more.
    for (const auto& sender : senders_) sender->stop();
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
      pipeline_ = nullptr;
    }
    senders_.clear();
    // The encoder's and the streaming threads' pictures lived in malloc's
    // per-thread arenas, which keep what was freed for later: after a few
    // dozen viewers that was more memory than the process uses. Hand it back.
    malloc_trim(0);
  }

 private:
  explicit PeerConnectionGStreamer(std::shared_ptr<H264EncoderGroups> encoders)
      : encoders_(std::move(encoders)),
        shared_(std::make_shared<Shared>()),
        playing_(std::make_shared<std::atomic<bool>>(false)) {}

  bool build(const PeerConnectionConfig& config) {
    pipeline_ = gst_pipeline_new(nullptr);
    if (pipeline_) {
      ++livePipelineCount;
      g_object_weak_ref(G_OBJECT(pipeline_), [](gpointer, GObject*) { --livePipelineCount; }, nullptr);
    }
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline_ || !webrtc_) {
      Log::error("rtc: GStreamer's webrtcbin is missing");
      if (webrtc_) gst_object_unref(gst_object_ref_sink(webrtc_));
      webrtc_ = nullptr;
      return false;
    }
    gst_object_ref_sink(webrtc_);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    const auto urls = PeerConnectionFactoryGStreamer::iceUrls(config.iceServers);
    if (!urls.stun.empty()) g_object_set(webrtc_, "stun-server", urls.stun.c_str(), nullptr);
    for (const auto& turn : urls.turn) {
      gboolean added = FALSE;
      g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
    }
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    tuneIceAgent();

    dropBusMessages(pipeline_, "rtc: pipeline error: ");

    handlers_.push_back(connectSignal(webrtc_, "on-ice-candidate", G_CALLBACK(onIceCandidate), shared_));
    handlers_.push_back(connectSignal(webrtc_, "notify::ice-gathering-state", G_CALLBACK(onGathering), shared_));
    handlers_.push_back(connectSignal(webrtc_, "notify::ice-connection-state", G_CALLBACK(onIceState), shared_));
    handlers_.push_back(connectSignal(webrtc_, "notify::connection-state", G_CALLBACK(onConnectionState), shared_));

    if (gst_element_set_state(pipeline_, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
      Log::error("rtc: the peer connection pipeline does not start");
      close();
      return false;
    }
    return true;
  }

  // Two settings of libnice's agent:
  // - no UPnP: it would ask the local router to map ports, which nothing
  //   here wants and which opens an HTTP listener of its own;
  // - keep-alives that expect an answer (STUN binding requests instead of
  //   indications, which nobody answers): when a viewer's browser dies
  //   without a word, the answers stop, libnice lets the pair fail and the
  //   connection state goes to failed, which ends the session.
  void tuneIceAgent() {
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (!ice) return;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
      GObject* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (agent) {
        GObjectClass* klass = G_OBJECT_GET_CLASS(agent);
        if (g_object_class_find_property(klass, "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
        if (g_object_class_find_property(klass, "keepalive-conncheck")) {
          g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
        } else {
          Log::warn("rtc: the ICE agent cannot check that the viewer still answers; a vanished viewer goes unnoticed");
        }
        g_object_unref(agent);
      }
    }
    g_object_unref(ice);
  }

  // Called with mutex_ held.
  bool play() {
    if (playing_->load()) return true;
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      Log::error("rtc: the peer connection pipeline does not play");
      return false;
    }
    playing_->store(true);
    return true;
  }

  void setDescription(const char* signal, const std::string& type, const std::string& sdp, PeerCompletion done) {
    std::lock_guard lock(mutex_);
    if (closed_) {
      done(unexpected("the peer connection is closed"));
      return;
    }
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), sdp.size(), message) != GST_SDP_OK) {
      gst_sdp_message_free(message);
      done(unexpected("the session description does not parse"));
      return;
    }
    const GstWebRTCSDPType sdpType = type == "offer"    ? GST_WEBRTC_SDP_TYPE_OFFER
                                     : type == "answer" ? GST_WEBRTC_SDP_TYPE_ANSWER
                                     : type == "pranswer" ? GST_WEBRTC_SDP_TYPE_PRANSWER
                                                          : GST_WEBRTC_SDP_TYPE_ROLLBACK;
    GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(sdpType, message);
    GstPromise* promise = promiseWith([done](GstPromise* p) {
      if (auto error = promiseError(p)) {
        done(unexpected(*error));
      } else {
        done({});
      }
    });
    g_signal_emit_by_name(webrtc_, signal, description, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(description);
  }

  static void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto& shared = stateOf<Shared>(data);
    if (!candidate || !*candidate) return;
    IceCandidate c;
    c.candidate = candidate;
    if (c.candidate.rfind("a=", 0) == 0) c.candidate.erase(0, 2);
    c.sdpMLineIndex = static_cast<int>(mline);
    {
      std::lock_guard lock(shared.mutex);
      if (mline < shared.localMids.size() && !shared.localMids[mline].empty()) c.sdpMid = shared.localMids[mline];
    }
    if (auto o = shared.current()) o->onIceCandidate(c);
  }

  static void onGathering(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    if (auto o = stateOf<Shared>(data).current()) o->onIceGatheringComplete();
  }

  static void onIceState(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCICEConnectionState state;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    // webrtcbin's values are in the same order as ours.
    if (auto o = stateOf<Shared>(data).current()) o->onIceConnectionState(static_cast<IceConnectionState>(state));
  }

  static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCPeerConnectionState state;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    auto& shared = stateOf<Shared>(data);
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
      std::vector<std::weak_ptr<VideoSenderGStreamer>> senders;
      {
        std::lock_guard lock(shared.mutex);
        senders = shared.senders;
      }
      for (auto& weak : senders) {
        if (auto sender = weak.lock()) sender->requestKeyFrame();
      }
    }
    if (auto o = shared.current()) o->onConnectionState(static_cast<PeerConnectionState>(state));
  }

  std::mutex mutex_;
  bool closed_ = false;
  const std::shared_ptr<H264EncoderGroups> encoders_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> playing_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::vector<gulong> handlers_;
  std::vector<std::shared_ptr<VideoSenderGStreamer>> senders_;
};

static_assert(static_cast<int>(GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED) == static_cast<int>(IceConnectionState::closed));
static_assert(static_cast<int>(GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) == static_cast<int>(PeerConnectionState::closed));

}  // namespace

// ---- factory ----

PeerConnectionFactoryGStreamer::~PeerConnectionFactoryGStreamer() {
  if (warmUpThread_.joinable()) warmUpThread_.join();
}

PeerConnectionFactoryGStreamer::PeerConnectionFactoryGStreamer(bool shareEncoders)
    : encoders_(H264EncoderGroups::make(shareEncoders)) {}

std::unique_ptr<PeerConnection> PeerConnectionFactoryGStreamer::make(const PeerConnectionConfig& config) {
  return PeerConnectionGStreamer::make(config, encoders_);
}

void PeerConnectionFactoryGStreamer::warmUp() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (warmUpStarted_) return;
  warmUpStarted_ = true;
  warmUpThread_ = std::thread([] {
    ensureGStreamer();
    // One throwaway offer does the first-use work: plugin loading, the DTLS
    // certificate, the ICE agent. This thread is not webrtcbin's, so it may
    // wait for the promise.
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline || !webrtc) {
      if (pipeline) gst_object_unref(pipeline);
      if (webrtc) gst_object_unref(gst_object_ref_sink(webrtc));
      return;
    }
    gst_bin_add(GST_BIN(pipeline), webrtc);
    for (const char* name : {"x264enc", "rtph264pay", "appsrc"}) {
      if (GstElement* e = gst_element_factory_make(name, nullptr)) gst_object_unref(gst_object_ref_sink(e));
    }
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
      GstWebRTCDataChannel* channel = nullptr;
      g_signal_emit_by_name(webrtc, "create-data-channel", "warm-up", nullptr, &channel);
      GstPromise* promise = gst_promise_new();
      g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
      gst_promise_wait(promise);
      gst_promise_unref(promise);
      if (channel) g_object_unref(channel);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  });
}

namespace {

// The codec, encoder and session categories whose information messages are
// forwarded.
constexpr const char* forwardedCategories[] = {"x264enc", "videoencoder", "rtph264pay", "webrtcbin",
                                               "webrtctransportsendbin"};

struct LogForward {
  std::function<void(const std::string&)> handler;
  // Each forwarded category with the level the process had asked for it
  // before it was raised.
  std::vector<std::pair<GstDebugCategory*, GstDebugLevel>> raised;
};

void forwardLogMessage(GstDebugCategory* category, GstDebugLevel level, const gchar* file, const gchar* function,
                       gint line, GObject* object, GstDebugMessage* message, gpointer data) {
  const auto& forward = *static_cast<const LogForward*>(data);
  // A message of any other category passed the level the process asked for.
  GstDebugLevel asked = GST_LEVEL_MEMDUMP;
  bool forwarded = false;
  for (const auto& [raised, before] : forward.raised) {
    if (raised != category) continue;
    forwarded = true;
    asked = before;
  }
  if (forwarded && level <= GST_LEVEL_INFO) {
    if (const gchar* text = gst_debug_message_get(message)) {
      forward.handler(std::string(gst_debug_category_get_name(category)) + ": " + text);
    }
  }
  if (level <= asked) gst_debug_log_default(category, level, file, function, line, object, message, nullptr);
}

}  // namespace

void PeerConnectionFactoryGStreamer::forwardLog(std::function<void(const std::string&)> handler) {
  static std::once_flag once;
  std::call_once(once, [&] {
    ensureGStreamer();
    auto* forward = new LogForward{std::move(handler), {}};  // lives as long as the process
    for (const char* name : forwardedCategories) {
      // The category as the plugin will find it when it registers, with the
      // level the process asked for (GST_DEBUG) until now.
      GstDebugCategory* category = _gst_debug_category_new(name, 0, nullptr);
      const GstDebugLevel before = gst_debug_category_get_threshold(category);
      forward->raised.emplace_back(category, before);
      if (before < GST_LEVEL_INFO) gst_debug_category_set_threshold(category, GST_LEVEL_INFO);
    }
    // The default function is called from the forwarding one, so that what
    // the raised categories now say beyond what was asked for does not reach
    // standard error.
    gst_debug_add_log_function(forwardLogMessage, forward, nullptr);
    gst_debug_remove_log_function(gst_debug_log_default);
  });
}

PeerConnectionFactoryGStreamer::IceUrls PeerConnectionFactoryGStreamer::iceUrls(
    const std::vector<IceServerConfig>& servers) {
  IceUrls out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      const auto colon = url.find(':');
      if (colon == std::string::npos) continue;
      const std::string scheme = url.substr(0, colon);
      std::string rest = url.substr(colon + 1);
      if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
      if (rest.empty()) continue;
      if (scheme == "stun" || scheme == "stuns") {
        if (out.stun.empty() && scheme == "stun") out.stun = "stun://" + rest;
      } else if (scheme == "turn" || scheme == "turns") {
        std::string auth;
        if (server.username || server.credential) {
          auth = percentEncode(server.username.value_or("")) + ":" + percentEncode(server.credential.value_or("")) + "@";
        }
        out.turn.push_back(scheme + "://" + auth + rest);
      }
    }
  }
  return out;
}

void PeerConnectionFactoryGStreamer::addEncoderFigures(std::vector<StatsEntry>& report,
                                                       const std::vector<EncoderFigures>& encoders) {
  auto ssrcOf = [](const StatsEntry& e) -> std::optional<uint32_t> {
    if (!e.values.is_object()) return std::nullopt;
    auto it = e.values.find("ssrc");
    if (it == e.values.end() || !(it->is_number_unsigned() || it->is_number_integer())) return std::nullopt;
    return static_cast<uint32_t>(it->get<int64_t>());
  };
  for (const auto& encoder : encoders) {
    if (!encoder.ssrc) continue;
    std::optional<std::string> codecId;
    for (const auto& e : report) {
      if (e.type == "codec" && ssrcOf(e) == encoder.ssrc) codecId = e.id;
    }
    for (auto& e : report) {
      if (e.type != "outbound-rtp" || ssrcOf(e) != encoder.ssrc) continue;
      auto fill = [&](const char* key, json::Value value) {
        if (!e.values.contains(key)) e.values[key] = std::move(value);
      };
      fill("framesEncoded", encoder.framesEncoded);
      if (encoder.width > 0 && encoder.height > 0) {
        fill("frameWidth", encoder.width);
        fill("frameHeight", encoder.height);
      }
      fill("framesPerSecond", encoder.framesPerSecond);
      fill("totalEncodeTime", encoder.totalEncodeSeconds);
      fill("encoderImplementation", "x264");
      // webrtcbin names one codec for every stream; this stream's is the one
      // of its own SSRC.
      if (codecId) e.values["codecId"] = *codecId;
    }
  }
}

PeerConnectionFactoryGStreamer::CaptureLatencies PeerConnectionFactoryGStreamer::takeCaptureLatencies() {
  auto taken = encoders_->takeLatencies();
  return {std::move(taken.toEncoder), std::move(taken.toEncoded)};
}

int PeerConnectionFactoryGStreamer::livePipelines() { return livePipelineCount.load(); }

std::shared_ptr<PeerConnectionFactory> makeSystemPeerConnectionFactory(bool shareEncoders) {
  return std::make_shared<PeerConnectionFactoryGStreamer>(shareEncoders);
}

}  // namespace tessaly
