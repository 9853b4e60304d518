// Captured BGRx pictures scaled and converted to I420 for the encoders, once
// per picture and size however many encoders ask.
#include "TessalyLinux/I420Pictures.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace tessaly {
namespace {

// A picture whose left half is `left` and right half `right` (0xRRGGBB).
PixelBufferRef halves(int width, int height, uint32_t left, uint32_t right) {
  auto p = PixelBuffer::allocate(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t c = x < width / 2 ? left : right;
      uint8_t* px = p->row(y) + 4 * x;
      px[0] = c & 0xff;
      px[1] = (c >> 8) & 0xff;
      px[2] = (c >> 16) & 0xff;
    }
  }
  return p;
}

struct Planes {
  std::vector<uint8_t> y, u, v;
};

// The planes of a buffer of `width` x `height` whose rows need no padding
// (width a multiple of 8).
Planes planesOf(GstBuffer* buffer, int width, int height) {
  GstMapInfo map;
  EXPECT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
  const size_t ySize = static_cast<size_t>(width) * height, cSize = ySize / 4;
  EXPECT_EQ(map.size, ySize + 2 * cSize);
  Planes p{{map.data, map.data + ySize},
           {map.data + ySize, map.data + ySize + cSize},
           {map.data + ySize + cSize, map.data + ySize + 2 * cSize}};
  gst_buffer_unmap(buffer, &map);
  return p;
}

void expectNear(int actual, int expected, const char* what) {
  EXPECT_LE(std::abs(actual - expected), 2) << what << ": " << actual << " instead of about " << expected;
}

class I420PicturesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  I420Pictures pictures;
};

// BT.601 limited range: white 235/128/128, red 82/90/240, at the captured
// size, scaled to half and to three quarters.
TEST_F(I420PicturesTest, ConvertsAndScalesWithBT601Colours) {
  auto picture = halves(32, 16, 0xffffff, 0xff0000);
  for (auto [w, h] : {std::pair{32, 16}, std::pair{16, 8}, std::pair{24, 12}}) {
    GstBuffer* buffer = pictures.get(picture, w, h);
    ASSERT_NE(buffer, nullptr);
    auto p = planesOf(buffer, w, h);
    gst_buffer_unref(buffer);
    const int cw = w / 2;
    for (int row : {0, h - 1}) {
      expectNear(p.y[row * w], 235, "white luma");
      expectNear(p.y[row * w + w - 1], 82, "red luma");
    }
    expectNear(p.u[0], 128, "white Cb");
    expectNear(p.v[0], 128, "white Cr");
    expectNear(p.u[cw - 1], 90, "red Cb");
    expectNear(p.v[cw - 1], 240, "red Cr");
  }
}

TEST_F(I420PicturesTest, OnePictureIsConvertedOncePerSizeAndANewPictureAnew) {
  auto picture = halves(32, 16, 0x000000, 0x000000);
  const int64_t before = pictures.conversions();
  GstBuffer* first = pictures.get(picture, 32, 16);
  GstBuffer* again = pictures.get(picture, 32, 16);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, again) << "the second encoder shares the first one's result";
  EXPECT_EQ(pictures.conversions(), before + 1);
  GstBuffer* smaller = pictures.get(picture, 16, 8);
  EXPECT_EQ(pictures.conversions(), before + 2);
  for (GstBuffer* b : {first, again, smaller}) gst_buffer_unref(b);

  // A later picture, even one put where the first one was, is its own.
  picture.reset();
  for (uint32_t colour : {0xffffffu, 0x0000ffu}) {
    auto next = halves(32, 16, colour, colour);
    GstBuffer* buffer = pictures.get(next, 32, 16);
    ASSERT_NE(buffer, nullptr);
    EXPECT_NE(planesOf(buffer, 32, 16).y[0], 16) << "not the black picture's result";
    gst_buffer_unref(buffer);
  }
  EXPECT_EQ(pictures.conversions(), before + 4);
}

TEST_F(I420PicturesTest, NothingForAnEmptyPictureOrSize) {
  auto picture = halves(32, 16, 0, 0);
  EXPECT_EQ(pictures.get(nullptr, 32, 16), nullptr);
  EXPECT_EQ(pictures.get(picture, 0, 16), nullptr);
}

}  // namespace
}  // namespace tessaly
