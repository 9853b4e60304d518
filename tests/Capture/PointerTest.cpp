#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <deque>
#include <memory>

#include "TessalyCore/Capture/PointerPolicy.h"
#include "TessalyCore/Capture/PointerTracker.h"
#include "TessalyLinux/PointerSourceX11.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/XvfbServer.h"

using namespace tessaly;
using namespace std::chrono_literals;

namespace {

// A cursor of `w` x `h` points, transparent but for an opaque block.
CursorImage cursorWithBlock(int w, int h, int bx, int by, int bw, int bh, double hotX, double hotY,
                            uint32_t colour = 0xFF202020) {
  CursorImage c;
  c.width = w;
  c.height = h;
  c.hotX = hotX;
  c.hotY = hotY;
  c.argb.assign(static_cast<size_t>(w) * h, 0);
  for (int y = by; y < by + bh; ++y)
    for (int x = bx; x < bx + bw; ++x) c.argb[static_cast<size_t>(y) * w + x] = colour;
  return c;
}

// Width and height from a PNG's header.
std::pair<uint32_t, uint32_t> pngSize(const std::vector<uint8_t>& png) {
  EXPECT_GE(png.size(), 24u);
  EXPECT_EQ(png[1], 'P');
  auto be = [&](size_t i) { return uint32_t(png[i]) << 24 | uint32_t(png[i + 1]) << 16 | uint32_t(png[i + 2]) << 8 | png[i + 3]; };
  return {be(16), be(20)};
}

class FakePointer : public PointerSource {
 public:
  std::optional<Point> here{Point{10, 20}};
  std::optional<CursorImage> image;
  int cursorReads = 0;
  std::optional<Point> location() override { return here; }
  std::optional<CursorImage> cursor() override {
    ++cursorReads;
    return image;
  }
};

}  // namespace

TEST(PointerShape, LargeImageIsShrunkTo128Points) {
  auto full = cursorWithBlock(256, 256, 0, 0, 256, 256, 128, 128);
  auto r = PointerShape::render(full, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bitmap.width, 256);
  EXPECT_EQ(r->bitmap.height, 256);
  EXPECT_EQ(r->width, 128);
  EXPECT_EQ(r->height, 128);
  EXPECT_EQ(r->hotX, 64);
  EXPECT_EQ(r->hotY, 64);
}

TEST(PointerShape, TrimsToTheVisiblePartOnWholePoints) {
  // 32x32 points, visible block at (10,11) size 5x6, hot spot on a transparent pixel at (4.5, 30).
  auto c = cursorWithBlock(32, 32, 10, 11, 5, 6, 4.5, 30);
  auto r = PointerShape::render(c, 2);
  ASSERT_TRUE(r);
  // Box in pixels: x 9..29 (hot 9), y 22..60 (hot 60) -> snapped to 8..30, 22..62.
  EXPECT_EQ(r->bitmap.width, 22);
  EXPECT_EQ(r->bitmap.height, 40);
  EXPECT_EQ(r->width, 11);
  EXPECT_EQ(r->height, 20);
  EXPECT_DOUBLE_EQ(r->hotX, 0.5);
  EXPECT_DOUBLE_EQ(r->hotY, 19);
  EXPECT_LT(r->hotX, r->width);
  EXPECT_LT(r->hotY, r->height);

  EXPECT_FALSE(PointerShape::render(cursorWithBlock(3, 16, 0, 0, 3, 16, 0, 0)));
  EXPECT_FALSE(PointerShape::render(cursorWithBlock(16, 16, 0, 0, 0, 0, 0, 0)));  // nothing visible
  // Alpha of 8 or below does not count as visible.
  EXPECT_FALSE(PointerShape::render(cursorWithBlock(16, 16, 2, 2, 4, 4, 0, 0, 0x08080808)));
}

TEST(PointerShape, EncodesAPlainPng) {
  auto r = PointerShape::render(cursorWithBlock(16, 16, 0, 0, 16, 16, 0, 0, 0x80400000));
  ASSERT_TRUE(r);
  auto png = PointerShape::encodePNG(r->bitmap);
  ASSERT_TRUE(png);
  EXPECT_EQ(pngSize(*png), (std::pair<uint32_t, uint32_t>{32, 32}));
}

TEST(PointerPolicy, InVideoAndDeadlines) {
  const MonoTime now = MonoTime{} + 100s;
  using V = PointerPolicy::Viewer;
  EXPECT_FALSE(PointerPolicy::inVideo({}, now));
  EXPECT_FALSE(PointerPolicy::inVideo({V{std::nullopt, now - 1900ms}}, now));
  EXPECT_TRUE(PointerPolicy::inVideo({V{std::nullopt, now - 2000ms}}, now));
  EXPECT_TRUE(PointerPolicy::inVideo({V{true, now}, V{false, now}, V{std::nullopt, now}}, now));
  EXPECT_FALSE(PointerPolicy::inVideo({V{true, now - 10s}}, now));

  EXPECT_EQ(PointerPolicy::nextDeadline({V{std::nullopt, now - 3s}, V{std::nullopt, now - 1500ms}}, now),
            now + 500ms);
  EXPECT_EQ(PointerPolicy::nextDeadline({V{true, now}, V{false, now}}, now), std::nullopt);
}

TEST(PointerPolicy, Position) {
  const std::vector<std::pair<DisplayID, Rect>> screens = {{5, {0, 0, 1920, 1080}}, {7, {1920, 0, 1280, 1024}}};
  using P = PointerPolicy::Position;
  struct Case {
    Point p;
    DisplayID showing;
    std::optional<P> expected;
  };
  const Case cases[] = {
      {{1919, 0}, 5, P{5, 1, 0}},
      {{2560, 512}, 5, P{7, 640.0 / 1279, 512.0 / 1023}},
      {{-1, 5}, 5, std::nullopt},
      {{3200, 0}, 5, std::nullopt},
      {{-50, 2000}, 0, P{0, 0, 1}},
      {{1600, 540}, 0, P{0, 1600.0 / 3199, 540.0 / 1079}},
  };
  for (const auto& c : cases) EXPECT_EQ(PointerPolicy::position(c.p, c.showing, screens), c.expected) << c.p.x;
  EXPECT_EQ(PointerPolicy::position({0, 0}, 0, {}), std::nullopt);
  EXPECT_EQ(PointerPolicy::position({0, 0}, 0, {{1, {0, 0, 0, 10}}}), std::nullopt);
}

TEST(PointerTracker, ReportsChangesOnceAndShapesEveryThirdPoll) {
  VirtualDispatcher d;
  auto source = std::make_shared<FakePointer>();
  auto arrow = cursorWithBlock(16, 16, 0, 0, 8, 12, 1, 1);
  auto hand = cursorWithBlock(16, 16, 4, 4, 8, 8, 6, 6);
  source->image = arrow;
  PointerTracker tracker(d.main(), source);
  std::vector<Point> moves;
  std::vector<PointerShape> shapes;
  tracker.onMove = [&](Point p) { moves.push_back(p); };
  tracker.onShape = [&](const PointerShape& s) { shapes.push_back(s); };

  tracker.start();
  tracker.start();  // already running: no second timer
  EXPECT_EQ(moves.size(), 1u);
  EXPECT_EQ(shapes.size(), 1u);
  d.advance(1s);  // 30 more polls, 10 shape looks, nothing changed
  EXPECT_EQ(moves.size(), 1u);
  EXPECT_EQ(shapes.size(), 1u);
  EXPECT_EQ(source->cursorReads, 11);

  source->here = Point{11, 20};
  source->image = hand;
  d.advance(100ms);
  EXPECT_EQ(moves.back(), (Point{11, 20}));
  ASSERT_EQ(shapes.size(), 2u);
  source->image = arrow;  // the first shape again is a change again
  d.advance(100ms);
  ASSERT_EQ(shapes.size(), 3u);
  EXPECT_EQ(shapes[2], shapes[0]);

  tracker.stop();
  EXPECT_FALSE(tracker.running());
  size_t movesBefore = moves.size();
  d.advance(1s);
  EXPECT_EQ(moves.size(), movesBefore);
  tracker.reset();
  tracker.start();
  EXPECT_EQ(moves.size(), movesBefore + 1);
  EXPECT_EQ(shapes.size(), 4u);
  EXPECT_EQ(tracker.shape(), shapes.back());
}

TEST(PointerTrackerX11, FollowsXTestMovesAndTheWindowCursor) {
  test::XvfbServer server(640, 480);
  if (!server.ok()) TESSALY_SKIP_WITHOUT(server.error());
  ::Display* dpy = XOpenDisplay(server.display().c_str());
  ASSERT_NE(dpy, nullptr);
  Window root = DefaultRootWindow(dpy);
  Window win = XCreateSimpleWindow(dpy, root, 100, 100, 200, 200, 0, 0, 0xFFFFFF);
  // A 16x16 cursor whose shape is a 6x4 block at (5,3), hot spot at (2,9).
  Pixmap source = XCreatePixmap(dpy, win, 16, 16, 1), mask = XCreatePixmap(dpy, win, 16, 16, 1);
  GC gc = XCreateGC(dpy, source, 0, nullptr);
  XSetForeground(dpy, gc, 0);
  XFillRectangle(dpy, mask, gc, 0, 0, 16, 16);
  XFillRectangle(dpy, source, gc, 0, 0, 16, 16);
  XSetForeground(dpy, gc, 1);
  XFillRectangle(dpy, mask, gc, 5, 3, 6, 4);
  XFillRectangle(dpy, source, gc, 5, 3, 6, 4);
  XColor black{}, white{};
  white.red = white.green = white.blue = 0xFFFF;
  Cursor cursor = XCreatePixmapCursor(dpy, source, mask, &black, &white, 2, 9);
  XDefineCursor(dpy, win, cursor);
  XMapWindow(dpy, win);
  XSync(dpy, False);

  auto x11 = PointerSourceX11::open(server.display());
  ASSERT_TRUE(x11);
  VirtualDispatcher d;
  PointerTracker tracker(d.main(), std::shared_ptr<PointerSource>(std::move(x11)));
  std::vector<Point> moves;
  std::vector<PointerShape> shapes;
  tracker.onMove = [&](Point p) { moves.push_back(p); };
  tracker.onShape = [&](const PointerShape& s) { shapes.push_back(s); };

  XTestFakeMotionEvent(dpy, 0, 150, 160, 0);
  XSync(dpy, False);
  tracker.start();
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.back(), (Point{150, 160}));
  ASSERT_FALSE(shapes.empty());
  const PointerShape s = shapes.back();
  // Visible block 6x4 points at (5,3), hot spot (2,9): box x 2..10, y 3..9 in points.
  EXPECT_EQ(s.scale, 2);
  EXPECT_DOUBLE_EQ(s.width, 9);
  EXPECT_DOUBLE_EQ(s.height, 7);
  EXPECT_DOUBLE_EQ(s.hotX, 0);
  EXPECT_DOUBLE_EQ(s.hotY, 6);
  EXPECT_EQ(pngSize(s.png), (std::pair<uint32_t, uint32_t>{18, 14}));

  XTestFakeMotionEvent(dpy, 0, 20, 30, 0);  // onto the root window: another cursor
  XSync(dpy, False);
  d.advance(100ms);
  EXPECT_EQ(moves.back(), (Point{20, 30}));
  EXPECT_GE(shapes.size(), 2u);
  EXPECT_NE(shapes.back(), s);

  XFreeCursor(dpy, cursor);
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
}

TEST(PointerSourceX11, AServerThatGoesAwayLeavesNothingToReadAndTheProcessLivesOn) {
  auto server = std::make_unique<test::XvfbServer>(640, 480);
  if (!server->ok()) TESSALY_SKIP_WITHOUT(server->error());
  auto source = PointerSourceX11::open(server->display());
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->location());
  EXPECT_TRUE(source->cursor());
  server.reset();
  EXPECT_FALSE(source->location());
  EXPECT_FALSE(source->cursor());
}
