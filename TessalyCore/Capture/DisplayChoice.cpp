#include "TessalyCore/Capture/DisplayChoice.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace tessaly {

namespace {
// Case-insensitive but accent-sensitive comparison in the user's locale.
std::unique_ptr<icu::Collator> makeCollator() {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::getDefault();
  // The C/POSIX locale collates by code point (capitals first); names are
  // compared as people read them, so it takes the root order instead.
  if (std::strcmp(locale.getVariant(), "POSIX") == 0) locale = icu::Locale::getRoot();
  std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || !c) return nullptr;
  c->setStrength(icu::Collator::SECONDARY);
  return c;
}

int compareWith(icu::Collator* collator, const std::string& a, const std::string& b) {
  if (collator) {
    UErrorCode status = U_ZERO_ERROR;
    auto r = collator->compare(icu::UnicodeString::fromUTF8(a), icu::UnicodeString::fromUTF8(b), status);
    if (U_SUCCESS(status)) return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
  }
  auto fold = [](std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  return fold(a).compare(fold(b));
}
}  // namespace

int DisplayChoice::compareNames(const std::string& a, const std::string& b) {
  auto collator = makeCollator();
  return compareWith(collator.get(), a, b);
}

std::vector<DisplayInfo> DisplayChoice::ordered(std::vector<DisplayInfo> displays) {
  auto collator = makeCollator();
  std::stable_sort(displays.begin(), displays.end(), [&](const DisplayInfo& a, const DisplayInfo& b) {
    if (a.main != b.main) return a.main;
    int byName = compareWith(collator.get(), a.name, b.name);
    if (byName != 0) return byName < 0;
    return a.id < b.id;
  });
  return displays;
}

std::optional<uint32_t> DisplayChoice::resolve(std::optional<int64_t> requested, const std::vector<DisplayInfo>& available,
                                               uint32_t current) {
  if (!requested) return std::nullopt;
  if (*requested < 0 || *requested > 4294967295LL) return std::nullopt;
  auto id = static_cast<uint32_t>(*requested);
  if (id == current) return std::nullopt;
  for (const auto& d : available)
    if (d.id == id) return id;
  return std::nullopt;
}

}  // namespace tessaly
