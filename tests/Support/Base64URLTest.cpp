#include <gtest/gtest.h>

#include "TessalyCore/Support/Base64URL.h"

using namespace tessaly;

TEST(Base64URL, EncodesKnownValues) {
  EXPECT_EQ(Base64URL::encode(Bytes{}), "");
  EXPECT_EQ(Base64URL::encode(Bytes{0xFF}), "_w");
  EXPECT_EQ(Base64URL::encode(Bytes{0xFB, 0xFF}), "-_8");
  EXPECT_EQ(Base64URL::encode(std::string_view("hello world")), "aGVsbG8gd29ybGQ");
  for (size_t n : {16u, 32u, 33u, 34u}) {
    Bytes b(n, 0xAB);
    size_t expected = 4 * (n / 3) + (n % 3 == 1 ? 2 : n % 3 == 2 ? 3 : 0);
    EXPECT_EQ(Base64URL::encode(b).size(), expected) << n;
  }
  EXPECT_EQ(Base64URL::encode(Bytes(16, 1)).size(), 22u);
  EXPECT_EQ(Base64URL::encode(Bytes(32, 1)).size(), 43u);
}

TEST(Base64URL, RoundTripsEveryLength) {
  for (size_t n = 0; n < 70; ++n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + n);
    auto back = Base64URL::decode(Base64URL::encode(b));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, b) << n;
  }
}

TEST(Base64URL, DecodeAcceptsAndRefuses) {
  struct Case {
    std::string text;
    std::optional<Bytes> bytes;
  };
  const Case cases[] = {
      {"", Bytes{}},
      {"_w", Bytes{0xFF}},
      {"-_8", Bytes{0xFB, 0xFF}},
      {"aQ", Bytes{0x69}},
      {"aQ=", std::nullopt},
      {"aQ==", std::nullopt},
      {"a+8", std::nullopt},
      {"a/8", std::nullopt},
      {"aGVsbG8", Bytes{'h', 'e', 'l', 'l', 'o'}},
      {"abcde", std::nullopt},
      {"a", std::nullopt},
      {"aQ\n", std::nullopt},
      {"aQ\r\n", std::nullopt},
      {"a Q", std::nullopt},
      {"a\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URL::decode(c.text), c.bytes) << "'" << c.text << "'";
  }
}

TEST(Base64URL, StandardFormKeepsPadding) {
  EXPECT_EQ(Base64URL::encodeStandard(Bytes{0xFB, 0xFF}), "+/8=");
  EXPECT_EQ(Base64URL::encodeStandard(Bytes{0xFF}), "/w==");
  EXPECT_EQ(Base64URL::encodeStandard(Bytes{1, 2, 3}), "AQID");
}

TEST(Base64URL, StandardFormDecodesOnlyWithItsPadding) {
  EXPECT_EQ(Base64URL::decodeStandard("+/8="), (Bytes{0xFB, 0xFF}));
  EXPECT_EQ(Base64URL::decodeStandard("/w=="), Bytes{0xFF});
  EXPECT_EQ(Base64URL::decodeStandard("AQID"), (Bytes{1, 2, 3}));
  EXPECT_EQ(Base64URL::decodeStandard(""), Bytes{});
  for (const char* bad : {"/w", "/w=", "-_8=", "/w=A", "Q===", "AQ ID", "AQID\n", "=AQI"}) {
    EXPECT_FALSE(Base64URL::decodeStandard(bad)) << bad;
  }
}
