#pragma once
// Unicode rules on UTF-8 text, taken from ICU: white space, control and
// format characters, upper case, and user-perceived characters (grapheme
// clusters). Invalid UTF-8 reads as U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

struct UnicodeText {
  // The Unicode White_Space property: blanks, tabs, line and paragraph ends,
  // no-break and ideographic spaces, NEL.
  static bool isWhitespace(char32_t scalar);
  // General category Cc or Cf (controls, and format characters such as the
  // zero-width joiner and the direction marks).
  static bool isControlOrFormat(char32_t scalar);

  static bool isValidUTF8(std::string_view bytes);
  static std::u32string scalars(std::string_view utf8);
  static std::string utf8(std::u32string_view scalars);

  // The text's user-perceived characters, in order; a CR LF pair is one.
  static std::vector<std::string> characters(std::string_view utf8);
  static size_t characterCount(std::string_view utf8);
  // The first `count` user-perceived characters (all of them when fewer).
  static std::string prefix(std::string_view utf8, size_t count);

  // Whether a user-perceived character is a letter or a number in the
  // Unicode sense (Alphabetic, or any numeric type), decided by its first
  // scalar.
  static bool isLetterOrNumber(std::string_view character);

  // White space removed at both ends.
  static std::string trimmingWhitespace(std::string_view utf8);
  // Full, locale-independent upper-case mapping ("ß" gives "SS").
  static std::string uppercased(std::string_view utf8);
};

}  // namespace tessaly
