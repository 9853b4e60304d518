#include "TessalyCore/HostController/SessionUsage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

double SessionUsage::clean(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return 0;
  const double whole = std::floor(*value);
  if (whole <= 0) return 0;
  return whole > maxNumber ? maxNumber : whole;
}

std::optional<SessionUsage::Totals> SessionUsage::totals(const std::optional<LinkLog::Snapshot>& snapshot) {
  if (!snapshot) return std::nullopt;
  auto pair = LinkLog::selectedPair(*snapshot);
  if (!pair || (!pair->bytesSent && !pair->bytesReceived)) return std::nullopt;
  return Totals{clean(pair->bytesSent), clean(pair->bytesReceived), LinkLog::routeKind(*pair)};
}

std::optional<SessionUsage::Totals> SessionUsage::best(const std::optional<Totals>& final,
                                                       const std::optional<Totals>& fallback) {
  if (!final) return fallback;
  if (!fallback) return final;
  return final->total() >= fallback->total() ? final : fallback;
}

std::optional<json::Value> SessionUsage::record(const std::optional<SessionHistory::Info>& info, double end,
                                                const std::optional<Totals>& totals) {
  if (!info || !std::isfinite(end) || !std::isfinite(info->start) || end < info->start) return std::nullopt;
  const double start = clean(info->start);
  // Whole numbers up to 13 digits: written as integers.
  auto whole = [](double v) { return static_cast<int64_t>(v); };
  json::Value r = json::Value::object();
  r["start"] = whole(start);
  r["end"] = whole(std::max(clean(end), start));
  r["mode"] = info->mode == "google" ? "google" : "guest";
  r["bytesOut"] = whole(totals ? clean(totals->bytesOut) : 0);
  r["bytesIn"] = whole(totals ? clean(totals->bytesIn) : 0);
  const bool known = totals && (totals->route == "same-network" || totals->route == "internet" ||
                                totals->route == "relay");
  r["route"] = known ? totals->route : "unknown";
  auto fits = [](const std::optional<std::string>& text, size_t most) {
    if (!text) return false;
    const size_t n = UnicodeText::characterCount(*text);
    return n >= 1 && n <= most;
  };
  if (fits(info->provider, 16)) r["provider"] = *info->provider;
  if (fits(info->email, 254)) r["email"] = *info->email;
  if (auto from = SessionSource::cleanId(info->source.from)) r["from"] = *from;
  if (auto name = SessionSource::cleanName(info->source.fromName)) r["fromName"] = *name;
  return r;
}

}  // namespace tessaly
