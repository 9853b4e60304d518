#include "TessalyCore/Capture/ScreenLayout.h"

#include <gtest/gtest.h>

namespace tessaly {
namespace {

struct LayoutCase {
  const char* name;
  std::vector<ScreenBounds> screens;
  double nativeScale;
  int width, height;
  std::vector<ScreenLayout::Tile> tiles;
  Rect area;
};

class ScreenLayoutCases : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ScreenLayoutCases, SizesAndTiles) {
  const auto& c = GetParam();
  auto layout = ScreenLayout::make(c.screens, c.nativeScale, 3840, ScreenLayout::maxPixels);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->width, c.width);
  EXPECT_EQ(layout->height, c.height);
  EXPECT_EQ(layout->tiles, c.tiles);
  EXPECT_EQ(layout->area, c.area);
  // The same input gives the same layout.
  EXPECT_EQ(ScreenLayout::make(c.screens, c.nativeScale, 3840, ScreenLayout::maxPixels), layout);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ScreenLayoutCases,
    ::testing::Values(
        LayoutCase{"SideBySide",
                   {{1, {0, 0, 1920, 1080}}, {2, {1920, 0, 1920, 1080}}},
                   2,
                   3840,
                   1080,
                   {{1, {0, 0, 1920, 1080}}, {2, {1920, 0, 1920, 1080}}},
                   {0, 0, 3840, 1080}},
        // A 1440 x 900 main screen and a 1920 x 1080 screen to its right, 180 points higher.
        LayoutCase{"RaisedRightScreen",
                   {{1, {0, 0, 1440, 900}}, {2, {1440, -180, 1920, 1080}}},
                   2,
                   3840,
                   1234,
                   {{1, {0, 206, 1646, 1028}}, {2, {1646, 0, 2194, 1234}}},
                   {0, -180, 3360, 1080}},
        LayoutCase{"PixelBudgetTighter",
                   {{1, {0, 0, 1500, 3000}}, {2, {1500, 0, 1500, 3000}}},
                   2,
                   2880,
                   2880,
                   {{1, {0, 0, 1440, 2880}}, {2, {1440, 0, 1440, 2880}}},
                   {0, 0, 3000, 3000}},
        LayoutCase{"ThreeInARow",
                   {{1, {0, 0, 2560, 1440}}, {2, {2560, 0, 2560, 1440}}, {3, {5120, 0, 2560, 1440}}},
                   1,
                   3840,
                   720,
                   {{1, {0, 0, 1280, 720}}, {2, {1280, 0, 1280, 720}}, {3, {2560, 0, 1280, 720}}},
                   {0, 0, 7680, 1440}},
        LayoutCase{"TinyScreens",
                   {{1, {0, 0, 1, 1}}, {2, {1, 0, 1, 1}}},
                   1,
                   2,
                   2,
                   {{1, {0, 0, 1, 1}}, {2, {1, 0, 1, 1}}},
                   {0, 0, 2, 1}},
        LayoutCase{"SingleScreen", {{7, {100, 50, 1280, 800}}}, 1, 1280, 800, {{7, {0, 0, 1280, 800}}}, {100, 50, 1280, 800}},
        LayoutCase{"EmptyScreenIgnored",
                   {{1, {0, 0, 1920, 1080}}, {2, {5000, 5000, 0, 900}}, {3, {1920, 0, 1600, 0}}},
                   1,
                   1920,
                   1080,
                   {{1, {0, 0, 1920, 1080}}},
                   {0, 0, 1920, 1080}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenLayout, NothingWithoutANonEmptyScreen) {
  EXPECT_FALSE(ScreenLayout::make({}, 1, 3840, ScreenLayout::maxPixels));
  EXPECT_FALSE(ScreenLayout::make({{1, {0, 0, 0, 1080}}, {2, {0, 0, 1920, 0}}}, 2, 3840, ScreenLayout::maxPixels));
}

TEST(ScreenLayout, OddSizesAreMadeEvenAndTilesClipped) {
  // 1001 x 501 at scale 1: the picture loses a pixel on each side, the tile
  // is clipped to it.
  auto layout = ScreenLayout::make({{1, {0, 0, 1001, 501}}}, 1, 3840, ScreenLayout::maxPixels);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->width, 1000);
  EXPECT_EQ(layout->height, 500);
  EXPECT_EQ(layout->tiles[0].rect, (Rect{0, 0, 1000, 500}));
}

}  // namespace
}  // namespace tessaly
