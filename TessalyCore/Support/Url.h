#pragma once
// An absolute URL in its RFC 3986 parts, read strictly: a text with a space,
// a character outside ASCII or a broken percent escape is not a URL. The
// parts keep their written (percent-encoded) form, so text() gives back the
// text that was parsed.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaly {

struct Url {
  std::string scheme;                  // as written
  bool hasAuthority = false;           // "//" follows the scheme
  std::optional<std::string> userInfo; // the part before "@" in the authority
  std::string host;                    // as written; IPv6 literals keep their brackets
  std::optional<std::string> port;     // digits, possibly empty
  std::string path;                    // percent-encoded
  std::optional<std::string> query;    // without "?"
  std::optional<std::string> fragment; // without "#"

  // Nothing unless the text is an absolute URL (it has a scheme).
  static std::optional<Url> parse(std::string_view text);

  std::string text() const;

  // The absolute URL a reference (absolute, or relative such as
  // "latest.json", "../a", "//host/x", "?q") names against this base, by
  // RFC 3986 section 5.2; nothing when the result is not a URL.
  std::optional<Url> resolve(std::string_view reference) const;

  // The query set from scratch from (name, value) items, each percent-encoded
  // (everything but unreserved characters); no items removes the query.
  void setQueryItems(const std::vector<std::pair<std::string, std::string>>& items);

  // Every byte but A-Z a-z 0-9 - . _ ~ as %XX: query values, form values.
  static std::string percentEncode(std::string_view text);
  // %XX escapes decoded, and with `plusIsSpace` (form values) "+" as a
  // space; nothing for a broken escape or a result that is not UTF-8.
  static std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);
  // A path as it may stand in a URL: characters a path may not hold ("?",
  // "#", "%", spaces, bytes outside ASCII...) as %XX; "/" stays.
  static std::string encodePath(std::string_view path);

  bool operator==(const Url&) const = default;
};

}  // namespace tessaly
