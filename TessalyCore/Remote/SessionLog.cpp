#include "TessalyCore/Remote/SessionLog.h"

#include <algorithm>
#include <cctype>

#include "TessalyCore/Remote/WholeNumber.h"

namespace tessaly {

void SessionLog::began(double time) {
  for (auto& record : records)
    if (record.isOpen()) record.end = record.start;
  records.push_back(SessionRecord{SessionRecord::newId(), time, std::nullopt});
  if (records.size() > limit) records.erase(records.begin(), records.end() - static_cast<long>(limit));
}

void SessionLog::ended(double time) {
  for (auto& record : records)
    if (record.isOpen()) record.end = time;
}

std::vector<SessionRecord> SessionLog::newestFirst() const { return {records.rbegin(), records.rend()}; }

std::string SessionLog::durationText(double seconds) {
  const int64_t n = std::max<int64_t>(0, WholeNumber::rounded(seconds));
  if (n < 60) return std::to_string(n) + " s";
  if (n < 3600) return std::to_string(n / 60) + " min";
  const int64_t minutes = (n / 60) % 60;
  return std::to_string(n / 3600) + " h " + (minutes < 10 ? "0" : "") + std::to_string(minutes) + " min";
}

std::optional<std::string> SessionLog::json() const { return json::encode(*this); }

Expected<SessionLog> SessionLog::decode(std::string_view text) {
  std::string error;
  auto log = json::decode<SessionLog>(text, &error);
  if (!log) return unexpected("the session log does not read: " + error);
  for (auto& record : log->records) {
    if (!SessionRecord::isUUID(record.id)) return unexpected("the session log does not read: a record's id is not a UUID");
    std::transform(record.id.begin(), record.id.end(), record.id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return *log;
}

}  // namespace tessaly
