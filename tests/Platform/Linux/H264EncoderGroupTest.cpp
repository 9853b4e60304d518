// The shared H.264 encoder: who shares one, what each member is handed, key
// frames for the whole group, and members that leave it.

#include "TessalyCore/Platform/Linux/H264EncoderGroup.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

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
  void TearDown() override {
    for (auto* m : {&a, &b, &c}) m->leaveAll();
    EXPECT_EQ(H264EncoderGroup::running(), 0);
  }
  // Places the member for `p` and hands it over, as a session's feeder does.
  static void feed(Collector& m, const PixelBufferRef& p, const H264EncoderGroup::Key& key = full, unsigned kbps = 3000,
                   bool constrained = false) {
    H264EncoderGroup::remember(m.recent, p);
    m.last = p;
    m.group = H264EncoderGroup::place(m.group, &m, key, kbps, constrained, m.recent);
    ASSERT_NE(m.group, nullptr);
    if (!m.group->push(&m, p, m.recent)) m.leaveAll();
  }
  // One captured picture reaching `members` in turn (each with its key); waits
  // until `leader` has it back encoded (the encoder keeps only the newest
  // picture waiting).
  static void show(Collector& leader, int seed,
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
  show(b, 3, {{&a, full}, {&b, fast}});
  EXPECT_NE(a.group, b.group);
  EXPECT_EQ(H264EncoderGroup::running(), 2);
  show(a, 4, {{&a, full}, {&b, fast}});
  ASSERT_TRUE(b.waitUntil([](const std::vector<bool>& keys) { return !keys.empty() && keys.back(); }));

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

}  // namespace
