/*
 * Cleans where a viewer comes from and phrases it for log lines. Both constructors pass their text
 * through cleanId and cleanName, so a SessionSource holds either nothing or a valid ID and name.
 * place() builds the location phrase that joinedLine and watcherLine both put after their opening
 * words.
 */
#include "TessalyCore/Signal/SessionSource.h"

#include "TessalyCore/Support/DeviceIDFormat.h"
#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

namespace {
// Gives nothing for a record that is not an object, or for a member that is missing or not a
// string, so the JSON constructor treats such members as absent.
std::optional<std::string> stringMember(const json::Value& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

SessionSource::SessionSource(const std::optional<std::string>& from, const std::optional<std::string>& fromName)
    : from(cleanId(from)), fromName(cleanName(fromName)) {}

SessionSource::SessionSource(const json::Value& viewer)
    : SessionSource(stringMember(viewer, "from"), stringMember(viewer, "fromName")) {}

std::optional<std::string> SessionSource::cleanId(const std::optional<std::string>& text) {
  // The size is counted in bytes and every byte must be an ASCII digit, so "012345678" (leading
  // zero) and "12345678" (eight digits) both give nothing.
  if (!text || text->size() != 9 || (*text)[0] == '0') return std::nullopt;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return text;
}

std::optional<std::string> SessionSource::cleanName(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::u32string joined;
  bool pendingBlank = false;
  for (char32_t c : UnicodeText::scalars(*text)) {
    // Control and format characters are first turned into blanks, so they merge with the white
    // space around them.
    if (UnicodeText::isControlOrFormat(c)) c = U' ';
    if (UnicodeText::isWhitespace(c)) {
      // A blank is only noted once text has been kept, and it is only written before the next kept
      // character, so blanks at either end vanish; for example "  Ann\t\nLee " becomes "Ann Lee".
      pendingBlank = !joined.empty();
      continue;
    }
    if (pendingBlank) joined.push_back(U' ');
    pendingBlank = false;
    joined.push_back(c);
  }
  // The cut is made after joining, so the 64 counts the single blanks that remain; a name that is
  // all white space or control characters ends up empty and gives nothing.
  std::string out = UnicodeText::prefix(UnicodeText::utf8(joined), 64);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string SessionSource::grouped(std::string_view text) { return DeviceIDFormat::grouped(text, 3); }

std::string SessionSource::place() const {
  if (from) {
    std::string p = "from " + grouped(*from);
    if (fromName) p += " (" + *fromName + ")";
    return p;
  }
  // A name without an ID is described as coming from a browser.
  if (fromName) return "from a browser (" + *fromName + ")";
  return "";
}

std::string SessionSource::joinedLine(const std::optional<std::string>& provider) const {
  std::string line = "viewer joined";
  if (auto p = place(); !p.empty()) line += " " + p;
  // Only the Google provider id and "anonymous" add a sign-in phrase; any other provider, or none,
  // leaves the line without one.
  if (provider && *provider == googleProviderId) {
    line += " with a Google account";
  } else if (provider && *provider == "anonymous") {
    line += " with the ID and password";
  }
  return line;
}

std::string SessionSource::watcherLine(int64_t watching) const {
  std::string line = "a viewer joined to watch";
  if (auto p = place(); !p.empty()) line += " " + p;
  // For example: "a viewer joined to watch from 123 456 789 (Ann) (2 watching)".
  return line + " (" + std::to_string(watching) + " watching)";
}

}  // namespace tessaly
