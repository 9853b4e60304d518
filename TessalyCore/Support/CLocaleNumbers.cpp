#include "TessalyCore/Support/CLocaleNumbers.h"

#include <locale.h>

#include <cstdio>
#include <cstdlib>

namespace tessaly {

namespace {

locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string CLocaleNumbers::format(const char* fmt, double value) {
  char buf[64];
  locale_t previous = uselocale(cLocale());
  std::snprintf(buf, sizeof buf, fmt, value);
  uselocale(previous);
  return buf;
}

double CLocaleNumbers::parse(const char* text, char** end) { return strtod_l(text, end, cLocale()); }

}  // namespace tessaly
