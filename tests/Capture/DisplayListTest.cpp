#include <gtest/gtest.h>

#include "TessalyCore/Capture/DisplayChoice.h"
#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TestSupport/FakeCapturePlatform.h"

namespace tessaly {
namespace {

using test::FakeCapturePlatform;

DisplayInfo info(uint32_t id, std::string name, bool main = false) {
  DisplayInfo d;
  d.id = id;
  d.name = std::move(name);
  d.width = 1920;
  d.height = 1080;
  d.main = main;
  return d;
}

std::vector<uint32_t> ids(const std::vector<DisplayInfo>& list) {
  std::vector<uint32_t> out;
  for (const auto& d : list) out.push_back(d.id);
  return out;
}

TEST(DisplayChoice, OrderIsMainThenNameIgnoringCaseThenID) {
  auto list = DisplayChoice::ordered({info(9, "Studio"), info(4, "beta"), info(3, "Beta"), info(8, "alpha"),
                                      info(5, "Zeta", true), info(2, "Studio"), info(1, "BETA")});
  EXPECT_EQ(ids(list), (std::vector<uint32_t>{5, 8, 1, 3, 4, 2, 9}));
}

TEST(DisplayChoice, EqualEntriesKeepTheirOrder) {
  auto a = info(1, "Same"), b = info(1, "same");
  b.width = 1;
  auto list = DisplayChoice::ordered({a, b});
  EXPECT_EQ(list[0].width, 1920);
  EXPECT_EQ(list[1].width, 1);
}

TEST(DisplayChoice, ResolveHonoursOnlyListedOtherDisplays) {
  std::vector<DisplayInfo> available{info(5, "A", true), info(7, "B"), info(0, "All screens")};
  struct Case {
    std::optional<int64_t> requested;
    std::optional<uint32_t> expected;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt},
                                         {-1, std::nullopt},
                                         {4294967296LL, std::nullopt},
                                         {5, std::nullopt},  // already shown
                                         {6, std::nullopt},  // not listed
                                         {7, 7u},
                                         {0, 0u}}) {
    EXPECT_EQ(DisplayChoice::resolve(c.requested, available, 5), c.expected)
        << (c.requested ? std::to_string(*c.requested) : "none");
  }
  EXPECT_EQ(DisplayChoice::resolve(0, {info(5, "A", true)}, 5), std::nullopt);
}

TEST(CaptureSize, ScalesDownRoundsAndKeepsSidesEven) {
  struct Case {
    int w, h, cap, ew, eh;
  };
  for (const auto& c : std::vector<Case>{{5120, 2880, 3840, 3840, 2160},
                                         {2880, 1800, 3840, 2880, 1800},
                                         {3024, 1964, 2560, 2560, 1662},
                                         {7, 5, 3840, 6, 4},
                                         {1, 1, 3840, 2, 2},
                                         {0, 0, 3840, 2, 2},
                                         {1, 10000, 3840, 2, 3840},
                                         {5120, 2880, 0, 2, 2},
                                         {5120, 2880, -5, 2, 2}}) {
    EXPECT_EQ(ScreenCapturer::captureSize(c.w, c.h, c.cap), std::make_pair(c.ew, c.eh))
        << c.w << "x" << c.h << " cap " << c.cap;
  }
}

class DisplayListTest : public ::testing::Test {
 protected:
  FakeCapturePlatform fakes;
};

TEST_F(DisplayListTest, OneDisplayHasNoAllScreensEntry) {
  fakes.displays->setDisplays({{7, "Built-in", {0, 0, 1440, 900}, DisplayMode{2880, 1800}, true}});
  auto list = fakes.platform->availableDisplays();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], (DisplayInfo{7, "Built-in", 1440, 900, true}));
}

TEST_F(DisplayListTest, MainFirstUnnamedGetDisplayNAllScreensLast) {
  fakes.displays->setDisplays({
      {3, "Studio", {1440, -180, 1920, 1080}, std::nullopt, false},
      {2, std::nullopt, {-1920, 0, 1920, 1080}, std::nullopt, false},
      {9, "Built-in", {0, 0, 1440, 900}, std::nullopt, true},
  });
  auto list = fakes.platform->availableDisplays();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ(ids(*list), (std::vector<uint32_t>{9, 2, 3, 0}));
  EXPECT_EQ((*list)[1].name, "Display 2");
  // All screens: the union of the active screens' rectangles in points.
  EXPECT_EQ((*list)[3], (DisplayInfo{0, "All screens", 5280, 1260, false}));
}

TEST_F(DisplayListTest, ContentQueryFailureIsPassedOn) {
  fakes.displays->setDisplays({{1, "A", {0, 0, 100, 100}, std::nullopt, true}});
  fakes.displays->setContentError("the server went away");
  auto list = fakes.platform->availableDisplays();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "the server went away");
  EXPECT_FALSE(list.error().captureError());
}

TEST_F(DisplayListTest, PixelHeightFollowsModeCapAndPlatform) {
  fakes.displays->setDisplays({{1, "5K", {0, 0, 2560, 1440}, DisplayMode{5120, 2880}, true},
                               {2, "No mode", {2560, 0, 1000, 700}, std::nullopt, false}});
  EXPECT_EQ(fakes.platform->capturePixelHeight(0), 2160);
  EXPECT_EQ(fakes.platform->capturePixelHeight(1), 2160);
  // Without a mode: twice the size in points.
  EXPECT_EQ(fakes.platform->capturePixelHeight(2), 1400);
  fakes.info->modern = false;
  EXPECT_EQ(fakes.platform->capturePixelHeight(1), 1440);
  EXPECT_EQ(fakes.platform->capturePixelHeight(0), 2160);
}

TEST_F(DisplayListTest, ScreenRectsAreTheActiveScreensInOrder) {
  fakes.displays->setDisplays({{4, "B", {1920, 0, 1280, 1024}, std::nullopt, false},
                               {3, "A", {0, 0, 1920, 1080}, std::nullopt, true}});
  EXPECT_EQ(fakes.platform->screenRects(), (std::vector<Rect>{{1920, 0, 1280, 1024}, {0, 0, 1920, 1080}}));
}

}  // namespace
}  // namespace tessaly
