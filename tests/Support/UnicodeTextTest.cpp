#include <gtest/gtest.h>

#include "TessalyCore/Support/Date.h"
#include "TessalyCore/Support/UnicodeText.h"

using namespace tessaly;

TEST(UnicodeText, ClassesComeFromUnicodeProperties) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00A0', U'\u1680', U'\u2003', U'\u2028',
                     U'\u2029', U'\u202F', U'\u3000'}) {
    EXPECT_TRUE(UnicodeText::isWhitespace(c)) << uint32_t(c);
  }
  for (char32_t c : {U'a', U'_', U'\u200B', U'\u200D', U'\uFEFF'}) EXPECT_FALSE(UnicodeText::isWhitespace(c)) << uint32_t(c);
  for (char32_t c : {U'\0', U'\t', U'\x7F', U'\u0085', U'\u200D', U'\u200E', U'\uFEFF', U'\U000E0001'}) {
    EXPECT_TRUE(UnicodeText::isControlOrFormat(c)) << uint32_t(c);
  }
  for (char32_t c : {U' ', U'a', U'\u00A0', U'\u0301'}) EXPECT_FALSE(UnicodeText::isControlOrFormat(c)) << uint32_t(c);
}

TEST(UnicodeText, CountsUserPerceivedCharacters) {
  EXPECT_EQ(UnicodeText::characterCount(""), 0u);
  EXPECT_EQ(UnicodeText::characterCount("abc"), 3u);
  EXPECT_EQ(UnicodeText::characterCount("a\r\nb"), 3u);
  EXPECT_EQ(UnicodeText::characterCount("e\xCC\x81"), 1u);
  EXPECT_EQ(UnicodeText::characterCount("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"), 1u);  // thumbs up, skin tone
  EXPECT_EQ(UnicodeText::characterCount("a\xFF" "b"), 3u);  // invalid byte reads as one U+FFFD
  EXPECT_EQ(UnicodeText::prefix("abcdef", 4), "abcd");
  EXPECT_EQ(UnicodeText::prefix("ab", 4), "ab");
  EXPECT_EQ(UnicodeText::prefix("e\xCC\x81" "x", 1), "e\xCC\x81");
}

TEST(UnicodeText, TrimsAndUpperCases) {
  EXPECT_EQ(UnicodeText::trimmingWhitespace(" \t\xE3\x80\x80 a b \r\n"), "a b");
  EXPECT_EQ(UnicodeText::trimmingWhitespace("   "), "");
  EXPECT_EQ(UnicodeText::uppercased("abc-\xC3\x9F"), "ABC-SS");
  EXPECT_EQ(UnicodeText::uppercased("\xC4\xB1"), "I");  // dotless i
  EXPECT_TRUE(UnicodeText::isValidUTF8("abc\xC3\xA9"));
  EXPECT_FALSE(UnicodeText::isValidUTF8("abc\xC3"));
  EXPECT_FALSE(UnicodeText::isValidUTF8("\xED\xA0\x80"));  // a surrogate
}

TEST(Date, WritesAndReadsIso8601InWholeSeconds) {
  EXPECT_EQ(Date{0}.iso8601(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Date{1714564800.75}.iso8601(), "2024-05-01T12:00:00Z");
  EXPECT_EQ(Date::fromIso8601("2024-05-01T12:00:00Z"), Date{1714564800});
  EXPECT_EQ(Date{-1}.iso8601(), "1969-12-31T23:59:59Z");
  for (const char* bad : {"2024-05-01T12:00:00", "2024-05-01 12:00:00Z", "2024-13-01T12:00:00Z",
                          "2024-02-30T12:00:00Z", "2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00+00:00", ""}) {
    EXPECT_FALSE(Date::fromIso8601(bad)) << bad;
  }
  EXPECT_EQ(Date::fromMs(1500).ms(), 1500);
  EXPECT_LT(Date::distantPast(), Date{0});
  EXPECT_GT(Date::distantFuture(), Date{1e10});
}
