#include "TessalyCore/Support/HttpDate.h"

#include <array>
#include <chrono>

namespace tessaly {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads [minDigits, maxDigits] decimal digits at `at`.
std::optional<int> digits(std::string_view text, size_t& at, size_t minDigits, size_t maxDigits) {
  size_t n = 0;
  int value = 0;
  while (at < text.size() && n < maxDigits && text[at] >= '0' && text[at] <= '9') {
    value = value * 10 + (text[at] - '0');
    ++at;
    ++n;
  }
  if (n < minDigits) return std::nullopt;
  return value;
}

bool literal(std::string_view text, size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// The index of the three-letter name at `at` in `names`.
template <size_t N>
std::optional<int> name(std::string_view text, size_t& at, const std::array<std::string_view, N>& names) {
  if (at + 3 > text.size()) return std::nullopt;
  for (size_t i = 0; i < N; ++i) {
    if (sameLetters(text.substr(at, 3), names[i])) {
      at += 3;
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::optional<Date> HttpDate::parse(std::string_view text) {
  size_t at = 0;
  if (!name(text, at, kDays) || !literal(text, at, ',') || !literal(text, at, ' ')) return std::nullopt;
  auto day = digits(text, at, 1, 2);
  if (!day || !literal(text, at, ' ')) return std::nullopt;
  auto month = name(text, at, kMonths);
  if (!month || !literal(text, at, ' ')) return std::nullopt;
  auto year = digits(text, at, 4, 4);
  if (!year || !literal(text, at, ' ')) return std::nullopt;
  auto hour = digits(text, at, 2, 2);
  if (!hour || !literal(text, at, ':')) return std::nullopt;
  auto minute = digits(text, at, 2, 2);
  if (!minute || !literal(text, at, ':')) return std::nullopt;
  auto second = digits(text, at, 2, 2);
  if (!second || !literal(text, at, ' ')) return std::nullopt;
  auto zone = text.substr(at);
  if (!sameLetters(zone, "GMT") && !sameLetters(zone, "UTC")) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  using namespace std::chrono;
  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month + 1)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  const auto days = sys_days(date).time_since_epoch().count();
  return Date{static_cast<double>(days) * 86400.0 + *hour * 3600.0 + *minute * 60.0 + *second};
}

}  // namespace tessaly
