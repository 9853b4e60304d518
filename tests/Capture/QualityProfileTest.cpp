#include <gtest/gtest.h>

#include "TessalyCore/Capture/QualityProfile.h"

using namespace tessaly;

TEST(QualityMode, TableOfEveryMode) {
  struct Row {
    QualityMode mode;
    const char* raw;
    QualityMode::Rates rates;
    std::optional<int> maxHeight;
    int fps;
    bool hidesWallpaper;
    int64_t extraMax;
  };
  const Row rows[] = {
      {QualityMode::automatic, "auto", {3'000'000, 600'000, 20'000'000}, std::nullopt, 30, false, 12'000'000},
      {QualityMode::best, "best", {8'000'000, 3'000'000, 20'000'000}, std::nullopt, 30, false, 12'000'000},
      {QualityMode::fast, "fast", {1'500'000, 300'000, 3'000'000}, 1080, 20, true, 3'000'000},
  };
  ASSERT_EQ(std::size(rows), QualityMode::allCases.size());
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.raw);
    EXPECT_EQ(QualityMode(QualityMode::allCases[i]), r.mode);
    EXPECT_EQ(r.mode.rawValue(), r.raw);
    EXPECT_EQ(QualityMode::fromRawValue(r.raw), r.mode);
    EXPECT_EQ(QualityMode::named(std::string_view(r.raw)), r.mode);
    EXPECT_EQ(r.mode.rates(), r.rates);
    EXPECT_EQ(r.mode.maxHeight(), r.maxHeight);
    EXPECT_EQ(r.mode.maxFramesPerSecond(), r.fps);
    EXPECT_EQ(r.mode.hidesWallpaper(), r.hidesWallpaper);
    EXPECT_EQ(r.mode.extraMaxBitrate(), r.extraMax);
  }
}

TEST(QualityMode, NamesThatAreNotExactlyAModeGiveAuto) {
  for (auto name : {std::optional<std::string_view>("Best"), std::optional<std::string_view>("FAST"),
                    std::optional<std::string_view>(""), std::optional<std::string_view>("turbo"),
                    std::optional<std::string_view>()}) {
    EXPECT_EQ(QualityMode::named(name), QualityMode::automatic);
  }
  EXPECT_EQ(QualityMode::fromRawValue("Best"), std::nullopt);
  EXPECT_EQ(QualityMode::fromRawValue(""), std::nullopt);
}

TEST(QualityMode, ScaleDownOnlyForFastOver1080Lines) {
  EXPECT_DOUBLE_EQ(QualityMode(QualityMode::fast).scaleDown(1080), 1.0);
  EXPECT_DOUBLE_EQ(QualityMode(QualityMode::fast).scaleDown(1081), 1081.0 / 1080.0);
  EXPECT_DOUBLE_EQ(QualityMode(QualityMode::fast).scaleDown(2160), 2.0);
  EXPECT_DOUBLE_EQ(QualityMode(QualityMode::automatic).scaleDown(2160), 1.0);
  EXPECT_DOUBLE_EQ(QualityMode(QualityMode::best).scaleDown(2160), 1.0);
}

TEST(QualityMode, WallpaperHidden) {
  EXPECT_TRUE(wallpaperHidden(QualityMode::automatic, true));
  EXPECT_FALSE(wallpaperHidden(QualityMode::automatic, false));
  EXPECT_FALSE(wallpaperHidden(QualityMode::best, true));
  EXPECT_TRUE(wallpaperHidden(QualityMode::fast, false));
}
