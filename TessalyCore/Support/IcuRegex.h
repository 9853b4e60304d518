#pragma once
// Regular expressions in ICU syntax over UTF-8 text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

struct IcuRegex {
  struct Match {
    std::string text;                  // the whole match
    std::vector<std::optional<std::string>> groups;  // capture groups 1..n
    size_t start = 0;                  // byte offset of the match
  };
  // The first match anywhere in `text`, or nothing (also for a bad pattern).
  static std::optional<Match> firstMatch(std::string_view pattern, std::string_view text, bool ignoreCase = false);
  // Every match replaced by `replacement` (taken literally).
  static std::string replaceAll(std::string_view pattern, std::string_view text, std::string_view replacement,
                                bool ignoreCase = false);
};

}  // namespace tessaly
