#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TessalyCore/Input/DisplayMapper.h"

using namespace tessaly;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(DisplayMapper, FractionsReachTheFirstAndLastWholePoint) {
  struct Case {
    Rect rect;
    double x, y;
    Point expected;
  } cases[] = {
      {{0, 0, 1920, 1080}, 1, 1, {1919, 1079}},
      {{0, 0, 1920, 1080}, 0, 0, {0, 0}},
      {{0, 0, 1920, 1080}, 0.5, 0.5, {959.5, 539.5}},
      {{0, 0, 1920, 1080}, 2.5, 1e300, {1919, 1079}},
      {{0, 0, 1920, 1080}, -0.25, -kInf, {0, 0}},
      {{0, 0, 1920, 1080}, kNaN, kInf, {0, 0}},
      // A screen left of and above the main one.
      {{-1280, -1024, 1280, 1024}, 1, 0, {-1, -1024}},
      {{1920, 0, 2560, 1440}, 0.25, 0.75, {1920 + 2559 * 0.25, 1439 * 0.75}},
      // Degenerate rectangles never map before their origin.
      {{100, 200, 1, 0}, 1, 1, {100, 200}},
      {{100, 200, 0.5, -3}, 1, 1, {100, 200}},
  };
  for (const auto& c : cases) {
    Point p = DisplayMapper::point(c.x, c.y, c.rect);
    EXPECT_DOUBLE_EQ(p.x, c.expected.x) << c.x << "," << c.y;
    EXPECT_DOUBLE_EQ(p.y, c.expected.y) << c.x << "," << c.y;
  }
}

// Two screens of different sizes side by side, tops aligned: a 2560x1440
// main screen and a 1920x1080 screen to its right.
TEST(DisplayMapper, PointsOutsideTheScreensLandOnTheNearestScreen) {
  const std::vector<Rect> screens = {{0, 0, 2560, 1440}, {2560, 0, 1920, 1080}};
  struct Case {
    const char* what;
    Point in;
    Point out;
  } cases[] = {
      {"inside the first", {100, 1300}, {100, 1300}},
      {"inside the second", {4000, 500}, {4000, 500}},
      {"below the shorter screen, nearer to it", {3000, 1300}, {3000, 1079}},
      {"below the shorter screen, nearer to the taller", {2600, 1430}, {2559, 1430}},
      {"right of everything", {5000, 100}, {4479, 100}},
      {"above the first", {-10, -10}, {0, 0}},
      {"below both", {2000, 3000}, {2000, 1439}},
      {"the far edge is one past the last point", {2560, 1200}, {2559, 1200}},
  };
  for (const auto& c : cases) {
    Point p = DisplayMapper::clamp(c.in, screens);
    EXPECT_EQ(p, c.out) << c.what;
  }
}

TEST(DisplayMapper, TiesGoToTheEarlierScreenAndEmptyScreensAreSkipped) {
  // The point is 10 from both screens' edges.
  const std::vector<Rect> screens = {{0, 0, 100, 100}, {120, 0, 100, 100}};
  EXPECT_EQ(DisplayMapper::clamp({109.5, 50}, screens), (Point{99, 50}));
  const std::vector<Rect> reversed = {screens[1], screens[0]};
  EXPECT_EQ(DisplayMapper::clamp({109.5, 50}, reversed), (Point{120, 50}));

  EXPECT_EQ(DisplayMapper::clamp({500, 500}, {}), (Point{500, 500}));
  EXPECT_EQ(DisplayMapper::clamp({500, 500}, {{0, 0, 0, 100}, {0, 0, 100, -1}}), (Point{500, 500}));
  EXPECT_EQ(DisplayMapper::clamp({500, 500}, {{0, 0, 0, 100}, {600, 0, 10, 10}}), (Point{600, 9}));
}
