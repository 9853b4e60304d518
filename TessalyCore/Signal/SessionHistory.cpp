/*
 * Builds the history record of a finished viewer session. begin() captures the start details, and
 * finish() turns them into a JSON record with bounded fields. oldKeys() is left to LogPolicy.
 */
#include "TessalyCore/Signal/SessionHistory.h"

#include "TessalyCore/Support/LogPolicy.h"
#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

namespace {

// Present, not empty, and at most `most` characters long.
bool fits(const std::optional<std::string>& text, size_t most) {
  return text && !text->empty() && UnicodeText::characterCount(*text) <= most;
}

}  // namespace

SessionHistory::Info SessionHistory::begin(bool guest, const std::optional<std::string>& provider,
                                           const std::optional<std::string>& email, const SessionSource& source,
                                           double at) {
  // Any session that is not a guest is recorded with mode "google".
  return Info{at, guest ? "guest" : "google", provider, email, source};
}

std::optional<json::Value> SessionHistory::finish(const std::optional<Info>& info, const std::string& name,
                                                  double end) {
  if (!info) return std::nullopt;
  // An end before the start gives no record. An equal end gives a record lasting zero.
  if (!(end >= info->start)) return std::nullopt;  // NaN on either side gives no record
  json::Value record = json::Value::object();
  record["start"] = info->start;
  record["end"] = end;
  // Set again here, so only these two values are ever written.
  record["mode"] = info->mode == "google" ? "google" : "guest";
  // A provider or e-mail that is too long is left out, not cut. The name is cut to its first
  // maxName characters.
  if (fits(info->provider, maxProvider)) record["provider"] = *info->provider;
  if (fits(info->email, maxEmail)) record["email"] = *info->email;
  if (!name.empty()) record["name"] = UnicodeText::prefix(name, maxName);
  // The source fields pass through SessionSource's cleaning and are left out when that answers
  // nothing.
  if (auto from = SessionSource::cleanId(info->source.from)) record["from"] = *from;
  if (auto fromName = SessionSource::cleanName(info->source.fromName)) record["fromName"] = *fromName;
  return record;
}

std::vector<std::string> SessionHistory::oldKeys(std::vector<std::string> keys, int keep) {
  return LogPolicy::oldKeys(std::move(keys), keep);
}

}  // namespace tessaly
