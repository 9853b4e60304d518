// The whiteboard: which strokes are taken, how they fade, and what the
// overlay is asked to show over time (virtual time, a recording overlay).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "TessalyCore/Features/StrokeStore.h"
#include "TessalyCore/Features/StrokeView.h"
#include "TessalyCore/Features/WhiteboardOverlay.h"
#include "TessalyCore/Support/VirtualDispatcher.h"

using namespace tessaly;
using namespace std::chrono_literals;

namespace {

// Exercises the whiteboard in two layers. StrokeStore takes or refuses each message whole, clamps
// what it stores, caps strokes and points, fades strokes by time and undoes the newest.
// WhiteboardOverlay owns a store and a timer on a virtual dispatcher and passes the visible
// strokes to an overlay. Every store here is StrokeStore(6, 2), which the fade test shows to be a
// 6 s hold followed by a 2 s fade. RecordingOverlay keeps the last display and strokes it was
// shown and counts shows and hides.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// n coordinates, that is n / 2 points, all at v.
std::vector<double> coordinates(size_t n, double v = 0.5) { return std::vector<double>(n, v); }

TEST(StrokeStore, TakesOrRefusesAMessageAsAWhole) {
  struct Case {
    const char* name;
    std::vector<double> flat;
    std::string color;
    double width;
    bool taken;
  };
  // Taken only with an even, non-empty count of at most 400 coordinates, each finite and within 0
  // to 1 (negative zero included), a colour of # and six hexadecimal digits in either case, and a
  // finite width; one bad value refuses the whole message.
  const Case cases[] = {
      {"400 coordinates", coordinates(400), "#00ff00", 4, true},
      {"402 coordinates", coordinates(402), "#00ff00", 4, false},
      {"odd count", coordinates(3), "#00ff00", 4, false},
      {"none", {}, "#00ff00", 4, false},
      {"0, 1 and negative zero", {0, 1, -0.0, 0.5}, "#00ff00", 4, true},
      {"below 0", {0.5, -0.01}, "#00ff00", 4, false},
      {"above 1", {1.0001, 0.5}, "#00ff00", 4, false},
      {"NaN", {nan, 0.5}, "#00ff00", 4, false},
      {"infinity", {0.5, inf}, "#00ff00", 4, false},
      {"capital digits", {0.5, 0.5}, "#AbCdEf", 4, true},
      {"five digits", {0.5, 0.5}, "#abcde", 4, false},
      {"no hash", {0.5, 0.5}, "abcdef0", 4, false},
      {"letter beyond f", {0.5, 0.5}, "#abcdeg", 4, false},
      {"absent colour", {0.5, 0.5}, "", 4, false},
      {"infinite width", {0.5, 0.5}, "#00ff00", inf, false},
      {"NaN width", {0.5, 0.5}, "#00ff00", nan, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrokeStore store(6, 2);
    // add takes the id, flat x, y pairs, colour, width, the time now, keep, and an optional own
    // hold.
    EXPECT_EQ(store.add(1, c.flat, c.color, c.width, 0, false, std::nullopt), c.taken);
    EXPECT_EQ(store.strokes.size(), c.taken ? 1u : 0u);
  }
}

TEST(StrokeStore, StoresColourWidthAndHoldWithinTheirLimits) {
  struct Case {
    const char* name;
    double width;
    std::optional<double> hold;
    double storedWidth;
    std::optional<double> storedHold;
  };
  // Width is held to 1 to 24 and a hold to 1 to 600 s; an infinite hold stores none, so the
  // store's 6 s applies.
  const Case cases[] = {
      {"thin", 0.5, std::nullopt, 1, std::nullopt},
      {"thick", 30, std::nullopt, 24, std::nullopt},
      {"short hold", 4, 0.5, 4, 1.0},
      {"long hold", 4, 1000, 4, 600.0},
      {"infinite hold", 4, inf, 4, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrokeStore store(6, 2);
    ASSERT_TRUE(store.add(1, {0.5, 0.5}, "#AABBCC", c.width, 0, false, c.hold));
    // The colour is stored in lower case.
    EXPECT_EQ(store.strokes[0].color, "#aabbcc");
    EXPECT_EQ(store.strokes[0].width, c.storedWidth);
    EXPECT_EQ(store.strokes[0].hold, c.storedHold);
    EXPECT_FALSE(std::signbit(store.strokes[0].points[0].x));
  }
}

TEST(StrokeStore, FadesAfterItsHoldAndAddingPointsRestartsIt) {
  StrokeStore store(6, 2);
  // All three are added at 100: stroke 1 fades, stroke 2 is kept, stroke 3 has its own hold of 1
  // s.
  ASSERT_TRUE(store.add(1, {0.1, 0.1}, "#ff0000", 4, 100, false, std::nullopt));
  ASSERT_TRUE(store.add(2, {0.2, 0.2}, "#ff0000", 4, 100, true, std::nullopt));
  ASSERT_TRUE(store.add(3, {0.3, 0.3}, "#ff0000", 4, 100, false, 1.0));
  const auto& fading = store.strokes[0];
  struct Case {
    double at;
    double alpha;
  };
  // Hold 6 s then fade over 2 s: alpha is 1 up to 106, (108 − 107) / 2 = 0.5 at 107 and 0 from
  // 108.
  for (auto [at, alpha] : {Case{100, 1}, Case{106, 1}, Case{107, 0.5}, Case{108, 0}, Case{200, 0}}) {
    SCOPED_TRACE(at);
    EXPECT_DOUBLE_EQ(store.alpha(fading, at), alpha);
    EXPECT_DOUBLE_EQ(store.alpha(store.strokes[1], at), 1);  // kept
  }
  EXPECT_DOUBLE_EQ(store.alpha(store.strokes[2], 102), 0.5);  // its own hold of 1 s

  // At 103 stroke 3 has ended (100 + 1 + 2) while stroke 1 runs until 108.
  store.prune(103);
  EXPECT_EQ(store.strokes.size(), 2u);  // the one with the own hold has gone
  // More points for stroke 1 at 107 restart its hold, so it is still full at 113 and ends at 115,
  // when prune removes it; only the kept stroke stays and nothing is left fading.
  ASSERT_TRUE(store.add(1, {0.4, 0.4}, "#00ff00", 9, 107, true, std::nullopt));
  EXPECT_DOUBLE_EQ(store.alpha(store.strokes[0], 113), 1);
  EXPECT_EQ(store.strokes[0].color, "#ff0000");  // the first message's colour, width and keep stay
  EXPECT_FALSE(store.strokes[0].keep);
  store.prune(115);
  ASSERT_EQ(store.strokes.size(), 1u);
  EXPECT_TRUE(store.strokes[0].keep);
  EXPECT_FALSE(store.hasFading());
}

TEST(StrokeStore, KeepsAHundredStrokesAndTwoThousandPointsEach) {
  StrokeStore store(6, 2);
  // The 101st stroke pushes out the oldest, id 1.
  for (int id = 1; id <= 101; ++id) ASSERT_TRUE(store.add(id, {0.5, 0.5}, "#000000", 1, 0, false, std::nullopt));
  EXPECT_EQ(store.strokes.size(), 100u);
  EXPECT_EQ(store.strokes.front().id, 2);

  StrokeStore big(6, 2);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(big.add(7, coordinates(400), "#000000", 1, 0, false, std::nullopt));
  // 9 × 200 + 100 = 1900 points; 101 more would make 2001, so that message is refused and the
  // stroke left as it was, while 100 more reach exactly 2000.
  ASSERT_TRUE(big.add(7, coordinates(200), "#000000", 1, 0, false, std::nullopt));
  ASSERT_EQ(big.strokes[0].points.size(), 1900u);
  const auto before = big.strokes[0];
  EXPECT_FALSE(big.add(7, coordinates(202), "#000000", 1, 5, false, std::nullopt));
  EXPECT_EQ(big.strokes[0], before);
  EXPECT_TRUE(big.add(7, coordinates(200), "#000000", 1, 5, false, std::nullopt));
  EXPECT_EQ(big.strokes[0].points.size(), 2000u);

  // Undo takes the stroke made last, even when an older one grew later.
  StrokeStore undo(6, 2);
  undo.add(1, {0.1, 0.1}, "#000000", 1, 0, false, std::nullopt);
  undo.add(2, {0.2, 0.2}, "#000000", 1, 0, false, std::nullopt);
  undo.add(1, {0.3, 0.3}, "#000000", 1, 1, false, std::nullopt);
  // Undo goes by when a stroke was first made: stroke 2 goes first although stroke 1 grew after
  // it; an empty store returns false.
  EXPECT_TRUE(undo.removeLast());
  ASSERT_EQ(undo.strokes.size(), 1u);
  EXPECT_EQ(undo.strokes[0].id, 1);
  EXPECT_TRUE(undo.removeLast());
  EXPECT_FALSE(undo.removeLast());
}

TEST(StrokeView, ReadsColoursAsHexadecimalAndFallsBackToRed) {
  // A # and six hexadecimal digits give their value; an empty, bare or non-hexadecimal colour
  // gives red, 0xff0000.
  EXPECT_EQ(StrokeView::color("#12ab9F"), 0x12ab9fu);
  EXPECT_EQ(StrokeView::color("#"), 0xff0000u);
  EXPECT_EQ(StrokeView::color(""), 0xff0000u);
  EXPECT_EQ(StrokeView::color("#zz0000"), 0xff0000u);
}

class RecordingOverlay final : public StrokeOverlay {
 public:
  void show(uint32_t display, std::vector<OverlayStroke> strokes) override {
    shown = display;
    last = std::move(strokes);
    ++shows;
  }
  void hide() override {
    shown.reset();
    last.clear();
    ++hides;
  }
  std::optional<uint32_t> shown;
  std::vector<OverlayStroke> last;
  int shows = 0;
  int hides = 0;
};

// Each test gets a fresh dispatcher, overlay and board over a StrokeStore(6, 2).
class WhiteboardOverlayTest : public ::testing::Test {
 protected:
  VirtualDispatcher dispatcher;
  std::shared_ptr<RecordingOverlay> overlay = std::make_shared<RecordingOverlay>();
  std::shared_ptr<WhiteboardOverlay> board = WhiteboardOverlay::make(dispatcher.main(), overlay, StrokeStore(6, 2));
};

TEST_F(WhiteboardOverlayTest, AStrokeShowsFadesAndGoesWithItsOverlayAndTimer) {
  // Unlike the store's, the board's add takes no time and ends with the display, here 2.
  board->add(1, {0.25, 0.5, 0.75, 0.5}, "#00FF00", 6, false, std::nullopt, 2);
  ASSERT_EQ(overlay->shown, 2u);
  ASSERT_EQ(overlay->last.size(), 1u);
  // The flat pairs become points, the colour its integer value, and a new stroke starts at alpha
  // 1.
  EXPECT_EQ(overlay->last[0], (OverlayStroke{{{0.25, 0.5}, {0.75, 0.5}}, 0x00ff00, 6, 1}));
  EXPECT_TRUE(board->timerRunning());

  // After the 6 s hold the stroke is still full, a second later near half within 1/30, and by 8 s
  // 40 ms the fade is over, the overlay hidden and the timer stopped.
  dispatcher.advance(6s);
  EXPECT_DOUBLE_EQ(overlay->last.at(0).alpha, 1);
  dispatcher.advance(1s);
  EXPECT_NEAR(overlay->last.at(0).alpha, 0.5, 1.0 / 30);
  dispatcher.advance(1s + 40ms);
  EXPECT_EQ(overlay->shown, std::nullopt);
  EXPECT_FALSE(board->timerRunning());
}

TEST_F(WhiteboardOverlayTest, KeptStrokesNeedNoTimerAndTheOverlayFollowsTheDisplay) {
  // A kept stroke never fades, so no timer starts.
  board->add(1, {0.5, 0.5}, "#0000ff", 4, true, std::nullopt, 1);
  EXPECT_FALSE(board->timerRunning());
  // A stroke for display 2 shows the whole board there, both strokes.
  board->add(2, {0.1, 0.1}, "#0000ff", 4, true, std::nullopt, 2);
  EXPECT_EQ(overlay->shown, 2u);
  EXPECT_EQ(overlay->last.size(), 2u);  // the strokes move along
  // A refused message changes nothing.
  const int shows = overlay->shows;
  // Coordinates of 2 are out of range: refused, no new show, and the overlay stays on display 2.
  board->add(3, {2, 2}, "#0000ff", 4, false, std::nullopt, 1);
  EXPECT_EQ(overlay->shows, shows);
  EXPECT_EQ(overlay->shown, 2u);
  EXPECT_FALSE(board->timerRunning());

  // Undo on the store reaches the overlay only on refresh; when the last stroke goes the overlay
  // hides.
  board->store().removeLast();
  board->refresh();
  EXPECT_EQ(overlay->last.size(), 1u);
  board->store().removeLast();
  board->refresh();
  EXPECT_EQ(overlay->shown, std::nullopt);

  board->add(4, {0.5, 0.5}, "#0000ff", 4, false, std::nullopt, 1);
  // stop empties the store, hides the overlay and stops the timer the fading stroke started.
  board->stop();
  EXPECT_EQ(overlay->shown, std::nullopt);
  EXPECT_TRUE(board->store().isEmpty());
  EXPECT_FALSE(board->timerRunning());
}

}  // namespace
