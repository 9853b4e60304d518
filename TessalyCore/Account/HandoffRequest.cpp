/*
 * Parses in stages that can each stop early: size cap, end of head, request line, Content-Length,
 * then form body. `incomplete` means the blank line or the declared body bytes are not all in yet;
 * `bad` is final. The helpers work on string_views into the caller's bytes, so nothing is copied
 * until field names and values are decoded.
 */
#include "TessalyCore/Account/HandoffRequest.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "TessalyCore/Support/UnicodeText.h"
#include "TessalyCore/Support/Url.h"

namespace tessaly {

namespace {

// Keeps empty pieces and always returns at least one: "" gives {""} and "a&&b" on "&" gives {"a",
// "", "b"}; parse relies on lines[0] existing.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

// Strips only spaces and tabs, the blanks allowed around a header name or value.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A decimal integer with an optional sign; nothing for anything else (or
// one beyond 64 bits).
std::optional<int64_t> decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying so it never overflows: after 922337203685477580 a last digit 7
    // passes (INT64_MAX) while 8 is refused.
    if (value > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

}  // namespace

HandoffRequest::Result HandoffRequest::parse(std::string_view bytes) {
  // Checked on all bytes received so far, so a buffer over the cap is bad even while still
  // incomplete.
  if (bytes.size() > maxBytes) return Result::bad();
  const size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return Result::incomplete();
  const std::string_view head = bytes.substr(0, headEnd);
  if (!UnicodeText::isValidUTF8(head)) return Result::bad();
  const auto lines = split(head, "\r\n");

  std::vector<std::string_view> words;
  // Runs of spaces give empty words, dropped here; the HTTP version is not checked.
  for (auto word : split(lines[0], " "))
    if (!word.empty()) words.push_back(word);
  if (words.size() < 2 || words[0] != "POST") return Result::bad();
  const std::string path(words[1]);

  // With no Content-Length header the body is empty.
  std::optional<int64_t> length = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t colon = line.find(':');
    // Lines without a name or a value, such as "Host" or "X:", are skipped, not rejected.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == line.size()) continue;
    const auto name = trimmed(line.substr(0, colon));
    if (!equalsIgnoringCase(name, "content-length")) continue;
    length = decimal(trimmed(line.substr(colon + 1)));
    if (!length && i + 1 == lines.size()) return Result::bad();
  }
  if (!length || *length < 0 || *length > int64_t(maxBytes)) return Result::bad();

  // Skips the four bytes of the blank line; bytes past the declared length are ignored.
  const std::string_view rest = bytes.substr(headEnd + 4);
  if (rest.size() < size_t(*length)) return Result::incomplete();
  const std::string_view body = rest.substr(0, size_t(*length));
  if (!UnicodeText::isValidUTF8(body)) return Result::bad();

  Result result{Result::Kind::form, path, {}};
  for (auto part : split(body, "&")) {
    // Empty parts, as from a trailing "&", are skipped.
    if (part.empty()) continue;
    const size_t equals = part.find('=');
    if (equals == std::string_view::npos) return Result::bad();
    auto name = Url::percentDecode(part.substr(0, equals), true);
    auto value = Url::percentDecode(part.substr(equals + 1), true);
    if (!name || !value) return Result::bad();
    // A repeated name keeps its last value: "a=1&a=2" gives a = "2".
    result.fields[*name] = std::move(*value);
  }
  return result;
}

}  // namespace tessaly
