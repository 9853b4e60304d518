#include "TessalyCore/Support/LogPolicy.h"

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

namespace tessaly {

namespace {

std::unique_ptr<icu::RegexPattern> compile(const char16_t* text, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  std::unique_ptr<icu::RegexPattern> pattern(
      icu::RegexPattern::compile(icu::UnicodeString(text), flags, parseError, status));
  if (U_FAILURE(status) || !pattern) {
    // The patterns are fixed texts: a failure here is a fault of this file.
    std::fprintf(stderr, "LogPolicy: a built-in pattern does not compile: %s\n", u_errorName(status));
    std::abort();
  }
  return pattern;
}

// Compiled once, on first use; a RegexPattern is safe to share between
// threads (each search makes its own matcher).
struct Patterns {
  std::unique_ptr<icu::RegexPattern> skip = compile(uR"(^(rtc:|QZ-STATS|\[?debug\]?))", UREGEX_CASE_INSENSITIVE);
  std::unique_ptr<icu::RegexPattern> problem = compile(
      uR"(\b(fail(ed|ure)?|error|cannot|could not|couldn't|refused|rejected|no longer|not accepted|denied|timed out|unavailable)\b|HTTP [45]\d\d)",
      UREGEX_CASE_INSENSITIVE);
  std::unique_ptr<icu::RegexPattern> token = compile(uR"(\b[A-Za-z0-9_-]{32,}\b)", 0);
  std::unique_ptr<icu::RegexPattern> address = compile(uR"(\b[\w.+-]+@[\w-]+(\.[\w-]+)+\b)", 0);
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// The characters a token or an address is made of: those of \w, and ".+-@".
const icu::UnicodeSet& wordCharacters() {
  static const icu::UnicodeSet* set = [] {
    UErrorCode status = U_ZERO_ERROR;
    auto* s = new icu::UnicodeSet(
        icu::UnicodeString(uR"([\p{Alphabetic}\p{Mark}\p{Decimal_Number}\p{Connector_Punctuation}\u200c\u200d.+\-@])"),
        status);
    if (U_FAILURE(status)) {
      std::fprintf(stderr, "LogPolicy: the word character set does not build: %s\n", u_errorName(status));
      std::abort();
    }
    s->freeze();
    return s;
  }();
  return *set;
}

// The part of a long text the expressions see: the first maxScanned units,
// without the word the bound falls in (nor a blank before the cut), and "…".
icu::UnicodeString scanned(const icu::UnicodeString& text) {
  if (text.length() <= LogPolicy::maxScanned) return text;
  const icu::UnicodeSet& word = wordCharacters();
  int32_t end = text.getChar32Start(LogPolicy::maxScanned);
  while (end > 0 && word.contains(text.char32At(end))) {
    const int32_t previous = text.getChar32Start(end - 1);
    if (!word.contains(text.char32At(previous))) break;
    end = previous;
  }
  if (end > 0 && text.charAt(end - 1) == u' ') --end;
  icu::UnicodeString out(text, 0, end);
  out.append(u'…');
  return out;
}

bool found(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, status));
  return U_SUCCESS(status) && m->find(status) && U_SUCCESS(status);
}

icu::UnicodeString replaced(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                            const icu::UnicodeString& with) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, status));
  if (U_FAILURE(status)) return text;
  icu::UnicodeString out = m->replaceAll(with, status);
  return U_SUCCESS(status) ? out : text;
}

// Splits the UTF-8 line at every run of white space and joins the pieces
// with one blank (invalid UTF-8 reads as U+FFFD). Stops once the result is
// longer than `limit` units: no more of the line is looked at.
icu::UnicodeString collapseWhitespace(std::string_view line, int32_t limit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
  const auto length = static_cast<int32_t>(std::min<size_t>(line.size(), std::numeric_limits<int32_t>::max()));
  icu::UnicodeString out;
  bool pendingBlank = false;
  for (int32_t i = 0; i < length && out.length() <= limit;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;
    if (u_isUWhiteSpace(c)) {
      pendingBlank = !out.isEmpty();
      continue;
    }
    if (pendingBlank) out.append(u' ');
    pendingBlank = false;
    out.append(c);
  }
  return out;
}

// Cuts to `maxMessage` characters (user-perceived ones, so no accent or
// surrogate pair is split), the last of them "…".
icu::UnicodeString shortened(const icu::UnicodeString& text) {
  // A text of at most 200 UTF-16 units has at most 200 characters.
  if (text.length() <= LogPolicy::maxMessage) return text;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) return text;
  it->setText(text);
  int32_t cut = -1;
  int32_t count = 0;
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
    ++count;
    if (count == LogPolicy::maxMessage - 1) cut = end;
    if (count > LogPolicy::maxMessage) {
      icu::UnicodeString out(text, 0, cut);
      out.append(u'…');
      return out;
    }
  }
  return text;
}

}  // namespace

std::optional<LogPolicy::Prepared> LogPolicy::prepare(std::string_view line, const std::optional<std::string>& level) {
  const auto& p = patterns();
  icu::UnicodeString text = collapseWhitespace(line, maxScanned);
  if (text.isEmpty()) return std::nullopt;
  text = scanned(text);
  if (found(*p.skip, text)) return std::nullopt;
  text = replaced(*p.token, text, u"[hidden]");
  text = replaced(*p.address, text, u"[address]");
  text = shortened(text);

  Prepared out;
  if (level && (*level == "info" || *level == "warn" || *level == "error")) {
    out.level = *level;
  } else {
    out.level = found(*p.problem, text) ? "error" : "info";
  }
  text.toUTF8String(out.message);
  return out;
}

std::string LogPolicy::lineKey(double timeMs, int64_t count, const std::function<uint64_t()>& random) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  uint64_t whole = 0;
  if (std::isfinite(timeMs) && timeMs >= 1) {
    whole = timeMs >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<uint64_t>(timeMs);
  }
  std::string time;
  do {
    time.insert(time.begin(), digits[whole % 36]);
    whole /= 36;
  } while (whole > 0);
  if (time.size() > 9) time.erase(0, time.size() - 9);
  std::string key(9 - time.size(), '0');
  key += time;
  int64_t c = ((count % 1296) + 1296) % 1296;
  key += digits[c / 36];
  key += digits[c % 36];
  key += digits[random() % 36];
  key += digits[random() % 36];
  return key;
}

std::vector<std::string> LogPolicy::oldKeys(std::vector<std::string> keys, int keep) {
  const size_t kept = keep > 0 ? static_cast<size_t>(keep) : 0;
  if (keys.size() <= kept) return {};
  std::sort(keys.begin(), keys.end());
  keys.resize(keys.size() - kept);
  return keys;
}

}  // namespace tessaly
