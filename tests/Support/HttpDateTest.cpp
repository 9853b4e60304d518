#include "TessalyCore/Support/HttpDate.h"

#include <gtest/gtest.h>

#include <clocale>
#include <locale>

namespace tessaly {
namespace {

TEST(HttpDate, ReadsTheFixedFormOnlyWhateverTheLocale) {
  struct Case {
    const char* text;
    std::optional<double> seconds;  // since 1970
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 16 Dec 2026 19:20:59 GMT", 1797448859},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"sun, 6 nov 1994 08:49:37 utc", 784111777},
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},  // the day's name is not checked
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"So, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Dez 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Fri, 29 Feb 2030 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  // A German user: the English names still read, the German ones do not.
  const char* before = std::setlocale(LC_ALL, nullptr);
  std::string saved = before ? before : "C";
  const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  for (const auto& k : cases) {
    auto date = HttpDate::parse(k.text);
    EXPECT_EQ(date.has_value(), k.seconds.has_value()) << k.text;
    if (date && k.seconds) {
      EXPECT_EQ(date->secondsSince1970, *k.seconds) << k.text;
    }
  }
  std::setlocale(LC_ALL, saved.c_str());
  if (!german) GTEST_LOG_(INFO) << "no German locale here; read in the current one only";
}

}  // namespace
}  // namespace tessaly
