#include "TessalyCore/Support/IcuRegex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>

namespace tessaly {

namespace {

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::optional<IcuRegex::Match> IcuRegex::firstMatch(std::string_view pattern, std::string_view text, bool ignoreCase) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse;
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))),
      ignoreCase ? UREGEX_CASE_INSENSITIVE : 0, parse, status));
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::unique_ptr<icu::RegexMatcher> m(compiled->matcher(input, status));
  if (U_FAILURE(status) || !m->find()) return std::nullopt;
  Match out;
  out.text = utf8(m->group(status));
  out.start = utf8(input.tempSubString(0, m->start(status))).size();
  for (int32_t g = 1; g <= m->groupCount(); ++g) {
    if (m->start(g, status) < 0) {
      out.groups.push_back(std::nullopt);
    } else {
      out.groups.push_back(utf8(m->group(g, status)));
    }
  }
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

std::string IcuRegex::replaceAll(std::string_view pattern, std::string_view text, std::string_view replacement,
                                 bool ignoreCase) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse;
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))),
      ignoreCase ? UREGEX_CASE_INSENSITIVE : 0, parse, status));
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::unique_ptr<icu::RegexMatcher> m(compiled->matcher(input, status));
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString literal =
      icu::UnicodeString::fromUTF8(icu::StringPiece(replacement.data(), static_cast<int32_t>(replacement.size())));
  // Escape "$" and "\" so the replacement is taken literally.
  icu::UnicodeString escaped;
  for (int32_t i = 0; i < literal.length(); ++i) {
    UChar c = literal.charAt(i);
    if (c == u'$' || c == u'\\') escaped.append(u'\\');
    escaped.append(c);
  }
  icu::UnicodeString result = m->replaceAll(escaped, status);
  if (U_FAILURE(status)) return std::string(text);
  return utf8(result);
}

}  // namespace tessaly
