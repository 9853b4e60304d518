#pragma once
// Where a viewer comes from, as the host's log lines tell it: the nine-digit
// ID of the connecting side when it has one, and a display name, both kept
// in cleaned form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct SessionSource {
  // The provider id the signalling service's authentication reports for a
  // viewer who signed in with a Google account.
  static constexpr std::string_view googleProviderId = "google.com";

  std::optional<std::string> from;      // 9 ASCII digits, the first not "0"
  std::optional<std::string> fromName;  // cleaned, 1 to 64 characters

  SessionSource() = default;
  SessionSource(const std::optional<std::string>& from, const std::optional<std::string>& fromName);
  // From a session record: its "from" and "fromName" members when they are
  // strings (a member of another type counts as absent).
  explicit SessionSource(const json::Value& viewer);

  // "from 123 456 789 (Ann)", "from a browser (Ann)", or empty.
  std::string place() const;
  // "viewer joined", the place, and how it signs in, joined by blanks.
  std::string joinedLine(const std::optional<std::string>& provider) const;
  // "a viewer joined to watch", the place, " (N watching)".
  std::string watcherLine(int64_t watching) const;

  // One blank before the 4th, 7th, 10th... character.
  static std::string grouped(std::string_view text);
  static std::optional<std::string> cleanId(const std::optional<std::string>& text);
  // Control and format characters become blanks, white-space runs single
  // blanks (none at the ends), then the first 64 characters; nothing when empty.
  static std::optional<std::string> cleanName(const std::optional<std::string>& text);

  bool operator==(const SessionSource&) const = default;
};

}  // namespace tessaly
