#include "TessalyCore/Features/SessionPanelRows.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

std::optional<std::string> SessionPanelRows::Listing::moreText() const {
  if (more < 1) return std::nullopt;
  return "+ " + std::to_string(more) + " more";
}

SessionPanelRows::Listing SessionPanelRows::make(const SessionPanelState& state, int64_t limit) {
  const int64_t k = std::max<int64_t>(limit, 0);
  const int64_t watchers = std::max<int64_t>(state.watchers, 0);
  Listing listing;
  listing.more = std::max<int64_t>((state.inCharge ? 1 : 0) + watchers - k, 0);
  auto full = [&] { return static_cast<int64_t>(listing.rows.size()) >= k; };

  if (state.inCharge && !full()) {
    std::string email = UnicodeText::trimmingWhitespace(state.email.value_or(""));
    std::string name = !email.empty()    ? email
                       : state.guest     ? "Guest (ID and password)"
                       : state.support   ? "Your supporter"
                                         : "Someone";
    std::string place = UnicodeText::trimmingWhitespace(state.place);
    Row row;
    row.initials = initials(name);
    row.name = std::move(name);
    if (!place.empty()) row.detail = std::move(place);
    row.inCharge = true;
    row.guest = state.guest && email.empty();  // a shown e-mail is no guest
    listing.rows.push_back(std::move(row));
  }
  // Rows past the limit are only counted.
  for (int64_t i = 0; i < watchers && !full(); ++i) {
    std::string name;
    if (static_cast<uint64_t>(i) < state.watcherNames.size())
      name = UnicodeText::trimmingWhitespace(state.watcherNames[static_cast<size_t>(i)]);
    if (name.empty()) name = "Viewer " + std::to_string(i + 2);
    Row row;
    row.initials = initials(name);
    row.name = std::move(name);
    row.detail = "watching";
    row.watching = true;
    listing.rows.push_back(std::move(row));
  }
  return listing;
}

std::string SessionPanelRows::initials(std::string_view text) {
  std::string trimmed = UnicodeText::trimmingWhitespace(text);
  // An e-mail address gives its local part; a leading "@" cuts nothing.
  if (auto at = trimmed.find('@'); at != std::string::npos && at > 0) trimmed.resize(at);

  std::vector<std::string> firsts;
  bool inWord = false;
  for (const std::string& character : UnicodeText::characters(trimmed)) {
    if (!UnicodeText::isLetterOrNumber(character)) {
      inWord = false;
      continue;
    }
    if (!inWord) {
      inWord = true;
      firsts.push_back(character);
      if (firsts.size() == 2) break;
    }
  }
  if (firsts.empty()) return "?";
  std::string out;
  for (const auto& first : firsts) out += UnicodeText::uppercased(first);
  return out;
}

std::string SessionPanelRows::elapsedText(double seconds) {
  // Held within what converts to a 64-bit integer before converting: the
  // largest double below 2^63, and 0 for NaN and anything negative.
  constexpr double largest = 9223372036854774784.0;
  double held = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, largest);
  auto s = static_cast<int64_t>(held);  // truncates toward zero
  char text[64];
  if (s < 3600) {
    std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ":%02" PRId64, s / 3600, (s % 3600) / 60, s % 60);
  }
  return text;
}

UpwardRect SessionPanelRows::dockFrame(const UpwardRect& v, UpwardSize size, double margin,
                                       std::optional<double> top) {
  double w = std::min(v.width, size.width);
  double h = std::min(v.height, size.height);
  double x = std::max(v.maxX() - w - margin, v.minX());
  double edge = top.value_or(v.maxY() - 0.18 * v.height);
  edge = std::max(edge, v.minY() + margin + h);
  edge = std::min(edge, v.maxY() - margin);
  double y = std::max(edge - h, v.minY());
  return {x, y, w, h};
}

}  // namespace tessaly
