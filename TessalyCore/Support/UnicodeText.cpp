#include "TessalyCore/Support/UnicodeText.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace tessaly {

namespace {

// The text with every invalid sequence replaced by U+FFFD, so that ICU and
// the offsets it reports agree with what callers get back.
std::string wellFormed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

}  // namespace

bool UnicodeText::isWhitespace(char32_t scalar) { return u_hasBinaryProperty(UChar32(scalar), UCHAR_WHITE_SPACE); }

bool UnicodeText::isControlOrFormat(char32_t scalar) {
  const auto type = u_charType(UChar32(scalar));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool UnicodeText::isValidUTF8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::u32string UnicodeText::scalars(std::string_view text) {
  std::u32string out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : char32_t(c));
  }
  return out;
}

std::string UnicodeText::utf8(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) {
    uint8_t buf[4];
    int32_t n = 0;
    const UChar32 scalar = (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? 0xFFFD : UChar32(c);
    U8_APPEND_UNSAFE(buf, n, scalar);  // a valid scalar always fits in four bytes
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

std::vector<std::string> UnicodeText::characters(std::string_view input) {
  std::vector<std::string> out;
  if (input.empty()) return out;
  const std::string text = wellFormed(input);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> ut(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status),
                                                            &ubrk_close);
  if (U_SUCCESS(status)) ubrk_setUText(it.get(), ut.get(), &status);
  if (U_FAILURE(status)) {
    // ICU without break data: one character per scalar.
    for (char32_t c : scalars(text)) out.push_back(utf8(std::u32string_view(&c, 1)));
    return out;
  }
  int32_t start = ubrk_first(it.get());
  for (int32_t end = ubrk_next(it.get()); end != UBRK_DONE; start = end, end = ubrk_next(it.get())) {
    out.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  }
  return out;
}

size_t UnicodeText::characterCount(std::string_view text) { return characters(text).size(); }

std::string UnicodeText::prefix(std::string_view text, size_t count) {
  std::string out;
  size_t n = 0;
  for (auto& c : characters(text)) {
    if (n++ == count) break;
    out += c;
  }
  return out;
}

bool UnicodeText::isLetterOrNumber(std::string_view character) {
  auto s = scalars(character);
  if (s.empty()) return false;
  const UChar32 c = UChar32(s[0]);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string UnicodeText::trimmingWhitespace(std::string_view text) {
  auto s = scalars(text);
  size_t begin = 0, end = s.size();
  while (begin < end && isWhitespace(s[begin])) ++begin;
  while (end > begin && isWhitespace(s[end - 1])) --end;
  return utf8(std::u32string_view(s).substr(begin, end - begin));
}

std::string UnicodeText::uppercased(std::string_view input) {
  const std::string text = wellFormed(input);
  UErrorCode status = U_ZERO_ERROR;
  int32_t length16 = 0;
  u_strFromUTF8(nullptr, 0, &length16, text.data(), static_cast<int32_t>(text.size()), &status);
  status = U_ZERO_ERROR;
  std::u16string source(static_cast<size_t>(length16), u'\0');
  u_strFromUTF8(source.data(), length16, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return text;
  std::u16string upper(source.size() * 3 + 4, u'\0');
  status = U_ZERO_ERROR;
  int32_t upperLength = u_strToUpper(upper.data(), static_cast<int32_t>(upper.size()), source.data(), length16, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    upper.assign(static_cast<size_t>(upperLength), u'\0');
    status = U_ZERO_ERROR;
    upperLength = u_strToUpper(upper.data(), upperLength, source.data(), length16, "", &status);
  }
  if (U_FAILURE(status)) return text;
  int32_t length8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &length8, upper.data(), upperLength, &status);
  std::string out(static_cast<size_t>(length8), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length8, nullptr, upper.data(), upperLength, &status);
  if (U_FAILURE(status)) return text;
  return out;
}

}  // namespace tessaly
