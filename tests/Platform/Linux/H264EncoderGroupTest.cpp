// The shared H.264 encoder: who shares one, what each member is handed, key
// frames for the whole group, and members that leave it.

#include "TessalyLinux/H264EncoderGroup.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "TessalyLinux/H264EncoderGroups.h"
#include "TessalyLinux/I420Pictures.h"
#include "TessalyLinux/H264RepeatPictures.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

using namespace tessaly;
using namespace std::chrono_literals;

namespace {

// Collects what the group hands over.
class Collector final : public H264EncoderGroup::Member {
 public:
  ~Collector() override { leaveAll(); }
  void deliver(GstBuffer* encoded, GstCaps* caps) override {
    std::lock_guard lock(mutex_);
    keys_.push_back(!GST_BUFFER_FLAG_IS_SET(encoded, GST_BUFFER_FLAG_DELTA_UNIT));
    GstMapInfo map;
    if (gst_buffer_map(encoded, &map, GST_MAP_READ)) {
      units_.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(encoded, &map);
    }
    if (const GstStructure* s = gst_caps_get_structure(caps, 0)) {
      gst_structure_get_int(s, "width", &width_);
      gst_structure_get_int(s, "height", &height_);
    }
    changed_.notify_all();
  }
  // Waits for at least `count` pictures in all; false after 20 s.
  bool waitFor(size_t count) {
    return waitUntil([&](const std::vector<bool>& keys) { return keys.size() >= count; });
  }
  template <class F>
  bool waitUntil(F done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return done(keys_); });
  }
  std::vector<bool> keys() {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  size_t count() { return keys().size(); }
  // Each access unit handed over, as it was.
  std::vector<std::vector<uint8_t>> units() {
    std::lock_guard lock(mutex_);
    return units_;
  }
  int width() {
    std::lock_guard lock(mutex_);
    return width_;
  }
  void leaveAll() {
    if (group) group->leave(this);
    group.reset();
  }
  std::shared_ptr<H264EncoderGroup> group;
  H264EncoderGroup::Recent recent;
  PixelBufferRef last;  // held for the repeat, as a session holds it

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> keys_;
  std::vector<std::vector<uint8_t>> units_;
  int width_ = 0, height_ = 0;
};

PixelBufferRef picture(int seed) {
  auto b = PixelBuffer::allocate(64, 48);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64 * 4; ++x) b->row(y)[x] = static_cast<uint8_t>(x * 3 + y * 5 + seed * 40);
  }
  return b;
}

const H264EncoderGroup::Key full{64, 48, 0, 20'000'000};

class H264EncoderGroupTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  std::shared_ptr<H264EncoderGroups> groups = H264EncoderGroups::make();
  void TearDown() override {
    for (auto* m : {&a, &b, &c}) m->leaveAll();
    EXPECT_EQ(H264EncoderGroup::running(), 0);
  }
  // Places the member for `p` and hands it over, as a session's feeder does.
  void feed(Collector& m, const PixelBufferRef& p, const H264EncoderGroup::Key& key = full, unsigned kbps = 3000,
                   bool constrained = false) {
    H264EncoderGroup::remember(m.recent, p);
    m.last = p;
    m.group = groups->place(m.group, &m, key, kbps, constrained, m.recent);
    ASSERT_NE(m.group, nullptr);
    if (!m.group->push(&m, p, m.recent)) m.leaveAll();
  }
  // One captured picture reaching `members` in turn (each with its key); waits
  // until `leader` has it back encoded (the encoder keeps only the newest
  // picture waiting).
  void show(Collector& leader, int seed,
                   std::vector<std::pair<Collector*, H264EncoderGroup::Key>> members) {
    const auto p = picture(seed);
    const size_t before = leader.count();
    for (auto& [m, key] : members) feed(*m, p, key);
    ASSERT_TRUE(leader.waitFor(before + 1));
  }
  Collector a, b, c;
};

TEST_F(H264EncoderGroupTest, SendersOfTheSamePicturesShareOneEncoderAndEachGetsEveryPicture) {
  // Two viewers of one screen: each session hands every picture over; the
  // pictures are encoded once and both get them.
  for (int i = 0; i < 6; ++i) show(a, i, {{&a, full}, {&b, full}});
  EXPECT_EQ(a.group, b.group);
  EXPECT_EQ(H264EncoderGroup::running(), 1);
  EXPECT_EQ(a.count(), 6u);
  // The newcomer starts at the key frame it asked for, and gets each
  // picture from then on.
  ASSERT_TRUE(b.waitFor(5));
  EXPECT_TRUE(b.keys().front());
  EXPECT_EQ(a.width(), 64);
  EXPECT_EQ(b.width(), 64);

  // Another screen's pictures, at the same size and limits, never join it.
  feed(c, picture(9));
  EXPECT_NE(c.group, a.group);
  EXPECT_EQ(H264EncoderGroup::running(), 2);
}

TEST_F(H264EncoderGroupTest, AKeyFrameRequestOfAnyMemberForcesOneForTheGroup) {
  for (int i = 0; i < 6; ++i) show(a, i, {{&a, full}, {&b, full}});
  EXPECT_FALSE(a.keys().back()) << "a picture in the middle of the stream is no key frame";

  b.group->requestKeyFrame();  // the follower asks
  show(a, 6, {{&a, full}, {&b, full}});
  EXPECT_TRUE(a.keys().back());
  // The follower gets the same key frame, after the pictures between.
  EXPECT_TRUE(b.waitUntil([](const std::vector<bool>& keys) {
    return keys.size() > 2 && keys.back() && !keys[keys.size() - 2];
  }));
}

TEST_F(H264EncoderGroupTest, MembersThatDifferLeaveAndTheOthersKeepTheirStream) {
  for (int i = 0; i < 3; ++i) show(a, i, {{&a, full}, {&b, full}});
  ASSERT_EQ(a.group, b.group);

  // Another quality mode (a lower ceiling, fewer pictures a second): an
  // encoder of its own.
  const H264EncoderGroup::Key fast{64, 48, 20, 3'000'000};
  const size_t shared = b.count();
  show(b, 3, {{&a, full}, {&b, fast}});
  EXPECT_NE(a.group, b.group);
  EXPECT_EQ(H264EncoderGroup::running(), 2);
  show(a, 4, {{&a, full}, {&b, fast}});
  // Its own encoder gives it a key frame (the picture after it may have
  // come too by now).
  ASSERT_TRUE(b.waitUntil([shared](const std::vector<bool>& keys) {
    const auto own = keys.begin() + static_cast<std::ptrdiff_t>(std::min(shared, keys.size()));
    return std::find(own, keys.end(), true) != keys.end();
  }));

  // Back to the same mode: the newer group's only member moves into the
  // older one and its encoder stops.
  show(a, 5, {{&a, full}, {&b, full}});
  EXPECT_EQ(a.group, b.group);
  EXPECT_EQ(H264EncoderGroup::running(), 1);

  // The leader goes; the other carries on, leading.
  a.leaveAll();
  EXPECT_EQ(H264EncoderGroup::running(), 1);
  EXPECT_TRUE(b.group->leads(&b));
  show(b, 6, {{&b, full}});
}

TEST_F(H264EncoderGroupTest, ALinkThatLowersItsBitrateBelowTheGroupsEncodesOnItsOwn) {
  const auto p = picture(0);
  feed(a, p, full, 8000);
  feed(b, p, full, 8000);
  ASSERT_EQ(a.group, b.group);
  EXPECT_EQ(a.group->bitrate(), 8000u);
  EXPECT_TRUE(b.group->setBitrate(&b, 9000)) << "more than the group gets is no reason to leave";
  EXPECT_FALSE(b.group->setBitrate(&b, 2000));
  b.leaveAll();
  // Constrained to 2000, it joins no group that encodes at 8000; a new
  // member without such a limit does.
  const auto q = picture(1);
  feed(a, q, full, 8000);
  feed(b, q, full, 2000, true);
  feed(c, q, full, 3000);
  EXPECT_NE(b.group, a.group);
  EXPECT_EQ(c.group, a.group);
  EXPECT_EQ(b.group->bitrate(), 2000u);
  // The leader's bitrate is the group's; lowered below it, the leader
  // leaves too, and the next member leads at its own.
  EXPECT_TRUE(a.group->setBitrate(&a, 9000));
  EXPECT_EQ(a.group->bitrate(), 9000u);
  EXPECT_FALSE(a.group->setBitrate(&a, 6000));
  a.leaveAll();
  EXPECT_TRUE(c.group->leads(&c));
  EXPECT_EQ(c.group->bitrate(), 3000u);
}

TEST_F(H264EncoderGroupTest, AMemberAheadOfTheLeaderStaysAndOneGivenAnotherScreenLeaves) {
  show(a, 0, {{&a, full}, {&b, full}});
  // b's feeder, with nothing to encode, sees each picture before the
  // leader's does.
  for (int i = 1; i < 6; ++i) show(a, i, {{&b, full}, {&a, full}});
  EXPECT_EQ(a.group, b.group);
  EXPECT_EQ(H264EncoderGroup::running(), 1);

  // Pictures of another screen only: after a few, b leaves.
  int pushes = 0;
  for (; pushes < 20; ++pushes) {
    const auto other = picture(100 + pushes);
    H264EncoderGroup::remember(b.recent, other);
    b.last = other;
    if (!b.group->push(&b, other, b.recent)) break;
  }
  EXPECT_GT(pushes, 3);
  EXPECT_LT(pushes, 20);
}

// ---- repeats written without encoding ----

// What a slice says of its place in the stream, read here on its own: its
// NAL unit type and frame number, given the sequence's frame-number width.
struct SliceNumber {
  unsigned type = 0;
  unsigned frameNum = 0;
};

class Bits {
 public:
  explicit Bits(std::vector<uint8_t> d) : d_(std::move(d)) {}
  unsigned u(unsigned n) {
    unsigned v = 0;
    for (unsigned i = 0; i < n; ++i, ++pos_) v = (v << 1) | ((d_.at(pos_ / 8) >> (7 - pos_ % 8)) & 1);
    return v;
  }
  unsigned ue() {
    unsigned zeros = 0;
    while (u(1) == 0) ++zeros;
    return (1u << zeros) - 1 + u(zeros);
  }

 private:
  std::vector<uint8_t> d_;
  size_t pos_ = 0;
};

// The NAL units of an access unit, without start codes and with the
// emulation-prevention bytes taken out.
std::vector<std::vector<uint8_t>> nalUnits(const std::vector<uint8_t>& unit) {
  std::vector<std::vector<uint8_t>> nals;
  int zeros = 0;
  for (size_t i = 0; i < unit.size(); ++i) {
    const uint8_t b = unit[i];
    if (zeros >= 2 && b == 1) {
      if (!nals.empty()) {
        while (!nals.back().empty() && nals.back().back() == 0) nals.back().pop_back();
      }
      nals.emplace_back();
      zeros = 0;
      continue;
    }
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    if (!nals.empty()) nals.back().push_back(b);
  }
  if (!nals.empty()) {
    while (!nals.back().empty() && nals.back().back() == 0) nals.back().pop_back();
  }
  return nals;
}

// Each slice's frame number, picture by picture (constrained baseline: the
// width comes from the last sequence parameter set, kept in `log2MaxFrameNum`).
std::vector<std::vector<SliceNumber>> frameNumbers(const std::vector<std::vector<uint8_t>>& units,
                                                   unsigned& log2MaxFrameNum) {
  std::vector<std::vector<SliceNumber>> pictures;
  for (const auto& unit : units) {
    pictures.emplace_back();
    for (auto& nal : nalUnits(unit)) {
      const unsigned type = nal.at(0) & 31;
      Bits bits(nal);
      bits.u(8);
      if (type == 7) {
        bits.u(24);
        bits.ue();
        log2MaxFrameNum = bits.ue() + 4;
      } else if (type == 1 || type == 5) {
        bits.ue();
        bits.ue();
        bits.ue();
        pictures.back().push_back({type, bits.u(log2MaxFrameNum)});
      }
    }
  }
  return pictures;
}

// Decodes the access units with another decoder than the viewer's
// (OpenH264) and answers the luma plane of every picture it gave.
std::vector<std::vector<uint8_t>> decode(const std::vector<std::vector<uint8_t>>& units) {
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src format=time caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! "
      "openh264dec ! video/x-raw,format=I420 ! appsink name=sink sync=false",
      nullptr);
  if (!pipeline) return {};
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstClockTime pts = 0;
  for (const auto& unit : units) {
    GstBuffer* b = gst_buffer_new_memdup(unit.data(), unit.size());
    GST_BUFFER_PTS(b) = GST_BUFFER_DTS(b) = pts;
    pts += GST_SECOND / 30;
    gst_app_src_push_buffer(GST_APP_SRC(src), b);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  std::vector<std::vector<uint8_t>> lumas;
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstVideoInfo info;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) {
      // Copied out by GStreamer, which hands the decoder's picture over
      // between its threads.
      const int width = GST_VIDEO_INFO_WIDTH(&info), height = GST_VIDEO_INFO_HEIGHT(&info);
      std::vector<uint8_t> luma(static_cast<size_t>(width) * static_cast<size_t>(height));
      for (int y = 0; y < height; ++y) {
        gst_buffer_extract(gst_sample_get_buffer(sample),
                           GST_VIDEO_INFO_PLANE_OFFSET(&info, 0) + y * GST_VIDEO_INFO_PLANE_STRIDE(&info, 0),
                           luma.data() + static_cast<size_t>(y) * width, static_cast<gsize>(width));
      }
      lumas.push_back(std::move(luma));
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  for (GstElement* e : {src, sink, pipeline}) gst_object_unref(e);
  return lumas;
}

// The luma plane the encoder was given for `picture`.
std::vector<uint8_t> lumaOf(const PixelBufferRef& picture) {
  I420Pictures pictures;
  GstBuffer* b = pictures.get(picture, 64, 48);
  GstMapInfo map;
  std::vector<uint8_t> luma;
  if (b && gst_buffer_map(b, &map, GST_MAP_READ)) {
    luma.assign(map.data, map.data + 64 * 48);
    gst_buffer_unmap(b, &map);
  }
  if (b) gst_buffer_unref(b);
  return luma;
}

double meanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 255;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

TEST_F(H264EncoderGroupTest, AStillPictureIsRepeatedWithoutEncodingAndTheStreamStaysWhole) {
  // A few changing pictures, then the session hands the last one again and
  // again, as its repeat timer does on a still screen, past the frame
  // number's wrap; then the screen changes again.
  for (int i = 0; i < 3; ++i) show(a, i, {{&a, full}});
  const auto still = picture(3);
  const uint64_t before = H264EncoderGroup::repeatsWithoutEncoding();
  for (int i = 0; i < 300; ++i) {
    const size_t count = a.count();
    feed(a, still);
    ASSERT_TRUE(a.waitFor(count + 1));
  }
  const uint64_t repeated = H264EncoderGroup::repeatsWithoutEncoding() - before;
  EXPECT_GE(repeated, 290u) << "once the encoder had nothing left to improve, no repeat was encoded";
  show(a, 4, {{&a, full}});
  show(a, 5, {{&a, full}});

  // Every picture's frame number follows the one before it, from 0 at the
  // key frame, past the repeats written in between and round the wrap.
  const auto units = a.units();
  unsigned log2MaxFrameNum = 0;
  const auto numbers = frameNumbers(units, log2MaxFrameNum);
  ASSERT_FALSE(numbers.empty());
  ASSERT_EQ(numbers.front().front().type, 5u);
  unsigned expected = 0;
  int wraps = 0;
  for (size_t i = 0; i < numbers.size(); ++i) {
    ASSERT_FALSE(numbers[i].empty()) << "picture " << i;
    if (numbers[i].front().type == 5) expected = 0;
    for (const auto& s : numbers[i]) ASSERT_EQ(s.frameNum, expected) << "picture " << i;
    expected = (expected + 1) % (1u << log2MaxFrameNum);
    if (expected == 0) ++wraps;
  }
  EXPECT_GE(wraps, 1) << "the repeats took the frame number round";

  // Another decoder gives a picture for each unit: the still picture while
  // it was repeated, and the change after it.
  const auto decoded = decode(units);
  ASSERT_EQ(decoded.size(), units.size());
  EXPECT_LT(meanDifference(decoded[decoded.size() - 3], lumaOf(still)), 3.0);
  EXPECT_LT(meanDifference(decoded.back(), lumaOf(picture(5))), 3.0);
}

TEST(H264RepeatPicturesTest, AStreamOfAnotherKindIsNeverRepeated) {
  // CABAC (main profile): the encoder's still pictures come back as they
  // are and nothing is offered in their place.
  gst_init(nullptr, nullptr);
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc pattern=smpte num-buffers=1 ! video/x-raw,width=64,height=48,framerate=30/1 ! "
      "imagefreeze num-buffers=12 ! x264enc speed-preset=ultrafast tune=zerolatency qp-min=16 cabac=true ! "
      "video/x-h264,profile=main,stream-format=byte-stream,alignment=au ! appsink name=sink sync=false",
      nullptr);
  ASSERT_NE(pipeline, nullptr);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  H264RepeatPictures repeats;
  int pictures = 0;
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ));
    EXPECT_FALSE(repeats.pass(map.data, map.size).has_value());
    EXPECT_FALSE(repeats.canRepeat());
    gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
    gst_sample_unref(sample);
    ++pictures;
  }
  EXPECT_EQ(pictures, 12);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

}  // namespace
