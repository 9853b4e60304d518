// The figures of a session from statistics, the better of two, and the usage
// record.
#include "TessalyCore/HostController/SessionUsage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tessaly;
using Totals = SessionUsage::Totals;

namespace {

// Builds a snapshot holding one candidate pair with host candidates on both ends. The cases below
// expect such a pair to report its route as "same-network". Either byte count can be left unset,
// and only the "no selected pair" case passes false for selected.
LinkLog::Snapshot withPair(std::optional<double> sent, std::optional<double> received, bool selected = true) {
  LinkLog::Pair pair;
  pair.selected = selected;
  pair.bytesSent = sent;
  pair.bytesReceived = received;
  pair.local.kind = "host";
  pair.remote.kind = "host";
  LinkLog::Snapshot s;
  s.pairs.push_back(pair);
  return s;
}

// Used for the cases where a count or an end time is not finite.
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(SessionUsage, TotalsFromTheSelectedPair) {
  struct Case {
    const char* what;
    std::optional<LinkLog::Snapshot> snapshot;
    std::optional<Totals> expected;
  };
  // totals yields nothing when there is no snapshot or no selected pair, or when both counts are
  // missing. A single missing count becomes 0. Fractions are cut off, so 1234.9 gives 1234.
  // Negative, infinite and NaN counts become 0. Counts above 9999999999999 are clamped to it, so
  // 20000000000000 gives 9999999999999.
  const Case cases[] = {
      {"no snapshot", std::nullopt, std::nullopt},
      {"no selected pair", withPair(5, 5, false), std::nullopt},
      {"no byte counts", withPair(std::nullopt, std::nullopt), std::nullopt},
      {"sent only, rounded down", withPair(1234.9, std::nullopt), Totals{1234, 0, "same-network"}},
      {"negative", withPair(-5, 7), Totals{0, 7, "same-network"}},
      {"infinite", withPair(inf, 7), Totals{0, 7, "same-network"}},
      {"not a number", withPair(std::nan(""), 7), Totals{0, 7, "same-network"}},
      {"too large", withPair(20000000000000.0, 1), Totals{9999999999999.0, 1, "same-network"}},
  };
  // The case name goes into the failure message, so a failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(SessionUsage::totals(c.snapshot), c.expected) << c.what;
}

TEST(SessionUsage, TheBetterOfTwoFigures) {
  // Both figures come to 100 bytes in all (100+0 and 60+40), so this is a tie. The next check
  // shows that a larger total (11 against 10) wins even when it is the fallback.
  const Totals final{100, 0, "relay"}, fallback{60, 40, "internet"};
  EXPECT_EQ(SessionUsage::best(final, fallback), final) << "a tie goes to the final figure";
  EXPECT_EQ(SessionUsage::best(Totals{10, 0, "relay"}, Totals{11, 0, "internet"}), (Totals{11, 0, "internet"}));
  EXPECT_EQ(SessionUsage::best(std::nullopt, fallback), fallback);
  EXPECT_EQ(SessionUsage::best(final, std::nullopt), final);
  EXPECT_EQ(SessionUsage::best(std::nullopt, std::nullopt), std::nullopt);
}

TEST(SessionUsage, TheUsageRecord) {
  SessionHistory::Info info;
  info.start = 1000.7;
  info.mode = "google";
  info.provider = "google.com";
  info.email = "ann@example.com";
  // The display name carries leading, trailing and inner whitespace, including a tab. The record
  // below expects it as "Ann Lee".
  info.source = SessionSource(std::string("123456789"), std::string("  Ann\tLee "));
  const Totals totals{1234, 56, "internet"};

  // Both 1000.7 and 1000.9 are expected to come out as 1000, so the end is not before the start
  // once both are cut to whole seconds.
  auto full = SessionUsage::record(info, 1000.9, totals);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, json::Value::parse(R"({"start":1000,"end":1000,"mode":"google","bytesOut":1234,"bytesIn":56,
      "route":"internet","provider":"google.com","email":"ann@example.com","from":"123456789","fromName":"Ann Lee"})"));

  struct Case {
    const char* what;
    std::function<void(SessionHistory::Info&, double& end, std::optional<Totals>& totals)> change;
    std::optional<std::string> expected;  // the record, or nothing
  };
  // What a bare Info gives: mode "guest", zero bytes and route "unknown" when there are no totals.
  // Start 1000.7 is cut to 1000.
  const std::string base = R"("start":1000,"end":2000,"mode":"guest","bytesOut":0,"bytesIn":0,"route":"unknown")";
  std::string wideEmail;
  // Each "é" is two bytes in UTF-8, so this is 254 characters in 508 bytes. The last case uses it
  // to show that the e-mail limit counts characters, not bytes.
  for (int n = 0; n < 254; ++n) wideEmail += "é";
  const Case cases[] = {
      {"end before start", [](auto&, double& end, auto&) { end = 1000.2; }, std::nullopt},
      {"end not finite", [](auto&, double& end, auto&) { end = inf; }, std::nullopt},
      {"start not finite", [](auto& i, double&, auto&) { i.start = std::nan(""); }, std::nullopt},
      {"bare", [](auto&, double&, auto&) {}, "{" + base + "}"},
      {"a capital G is a guest", [](auto& i, double&, auto&) { i.mode = "Google"; }, "{" + base + "}"},
      {"unknown route word", [](auto&, double&, auto& t) { t = Totals{3, 4, "lan"}; },
       R"({"start":1000,"end":2000,"mode":"guest","bytesOut":3,"bytesIn":4,"route":"unknown"})"},
      {"provider of 17 characters", [](auto& i, double&, auto&) { i.provider = std::string(17, 'p'); },
       "{" + base + "}"},
      {"provider of 16 characters", [](auto& i, double&, auto&) { i.provider = std::string(16, 'p'); },
       "{" + base + R"(,"provider":")" + std::string(16, 'p') + "\"}"},
      {"e-mail of 255 characters", [](auto& i, double&, auto&) { i.email = std::string(255, 'e'); },
       "{" + base + "}"},
      {"e-mail of 254 two-byte characters: counted in characters",
       [&](auto& i, double&, auto&) { i.email = wideEmail; }, "{" + base + R"(,"email":")" + wideEmail + "\"}"},
  };
  // Every case starts from the same Info (start 1000.7), an end of 2000 and no totals, then
  // applies only its own change.
  for (const auto& c : cases) {
    SessionHistory::Info i;
    i.start = 1000.7;
    double end = 2000;
    std::optional<Totals> t;
    c.change(i, end, t);
    auto r = SessionUsage::record(i, end, t);
    // A case with no expected record means record must refuse the session as a whole. The "too
    // long" cases instead drop just the one field.
    if (!c.expected) {
      EXPECT_FALSE(r) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r, json::Value::parse(*c.expected)) << c.what;
  }
  // Without any session info there is no record, even when totals are given.
  EXPECT_FALSE(SessionUsage::record(std::nullopt, 2000, totals));
}

}  // namespace
