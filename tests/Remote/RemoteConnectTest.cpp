/*
 * Pins down the pure rules behind connecting to a partner. `parseTarget` cleans a typed Partner ID
 * and password, or reports one `Problem` with its user text. `addRecent` keeps a list of at most
 * eight recent partners, and that list has a JSON form. `sameSite` compares two URLs.
 * `RecentPartnerAge` turns a timestamp into an age text. `SessionWindowRule` decides when to
 * minimise a window.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TessalyCore/Remote/RecentPartnerAge.h"
#include "TessalyCore/Remote/RemoteConnect.h"
#include "TessalyCore/Remote/SessionWindowRule.h"

using namespace tessaly;
using Problem = RemoteConnect::Problem;
using Target = RemoteConnect::Target;
using Recent = RemoteConnect::Recent;

TEST(RemoteConnect, ParseTarget) {
  const std::string nbsp = "\xC2\xA0";
  const std::string fullWidth9 = "\xEF\xBC\x99";       // ９
  const std::string arabicIndic1 = "\xD9\xA1";         // ١
  const std::string combiningAcute = "\xCC\x81";
  // Each case expects either a `Target` or a `Problem`, never both.
  struct Case {
    std::string id, password, ownID;
    std::optional<Target> target;
    std::optional<Problem> problem;
  } cases[] = {
      {" 879-702 784 ", "123 456", "111111111", Target{"879702784", "123456"}, {}},
      {"879" + nbsp + "702" + nbsp + "784", "12-34-56\n", "", Target{"879702784", "123456"}, {}},
      {"\t879\r\n702\u2003784", "123456", "", Target{"879702784", "123456"}, {}},
      {"87970278", "123456", "", {}, Problem::badID},
      {"8797027841", "123456", "", {}, Problem::badID},
      {"87970278a", "12", "", {}, Problem::badID},  // an ID problem hides a password problem
      {"87970278" + fullWidth9, "123456", "", {}, Problem::badID},
      {"87970278" + arabicIndic1, "123456", "", {}, Problem::badID},
      {"879702784" + combiningAcute, "123456", "", {}, Problem::badID},  // one non-digit, not an extra character
      {"87970278" + std::string("4") + combiningAcute, "123456", "", {}, Problem::badID},
      {"879 702-784", "123456", "879702784", {}, Problem::ownID},
      {"879702784", "123456", "879 702 784", Target{"879702784", "123456"}, {}},  // an own ID with separators never matches
      {"879702784", "12345", "", {}, Problem::badPassword},
      {"879702784", "1234567", "", {}, Problem::badPassword},
      {"879702784", "12345" + fullWidth9, "", {}, Problem::badPassword},
      {"879702784", "", "", {}, Problem::badPassword},
  };
  // Spaces of any width, tabs, line breaks and hyphens are dropped, and exactly nine ASCII digits
  // must remain. Digits from other scripts and a combining mark count as non-digits. The password
  // follows the same rule with six digits. An ID problem is reported before a password problem,
  // and `ownID` is compared as given, without cleaning.
  for (const auto& c : cases) {
    auto result = RemoteConnect::parseTarget(c.id, c.password, c.ownID);
    if (c.target) {
      ASSERT_TRUE(result) << c.id;
      EXPECT_EQ(*result, *c.target) << c.id;
    } else {
      ASSERT_FALSE(result) << c.id;
      // On failure the expected-style result holds the `Problem` instead of a target.
      EXPECT_EQ(result.error(), *c.problem) << c.id;
    }
  }
  // Each problem has a fixed sentence shown to the user.
  EXPECT_EQ(RemoteConnect::text(Problem::badID), "The Partner ID is nine digits, like 879 702 784.");
  EXPECT_EQ(RemoteConnect::text(Problem::ownID), "That is this computer. Type the ID of the one you want to control.");
  EXPECT_EQ(RemoteConnect::text(Problem::badPassword),
            "The password is the six digits shown on that computer, like 123 456.");
}

TEST(RemoteConnect, RecentListKeepsEightNewestFirst) {
  std::vector<Recent> full;
  // Eight entries, newest first, with times 1000 down to 993.
  for (int i = 0; i < 8; ++i) full.push_back({"10000000" + std::to_string(i), 1000.0 - i});
  // Re-adding a listed ID moves it to the front with the new time. The size stays 8 and the others
  // keep their order, so `100000000` becomes second.
  auto moved = RemoteConnect::addRecent(full, "100000005", 2000);
  ASSERT_EQ(moved.size(), 8u);
  EXPECT_EQ(moved[0], (Recent{"100000005", 2000}));
  EXPECT_EQ(moved[1].id, "100000000");
  EXPECT_EQ(moved[7].id, "100000007");
  EXPECT_EQ(std::count_if(moved.begin(), moved.end(), [](const Recent& r) { return r.id == "100000005"; }), 1);

  // A new ID at the front pushes the oldest entry, the last one, out of a full list.
  auto added = RemoteConnect::addRecent(full, "200000000", 2000);
  ASSERT_EQ(added.size(), 8u);
  EXPECT_EQ(added[0].id, "200000000");
  EXPECT_EQ(added[7].id, "100000006") << "the last entry falls off";
  EXPECT_EQ(RemoteConnect::addRecent({}, "100000000", 5), (std::vector<Recent>{{"100000000", 5}}));
}

TEST(RemoteConnect, RecentJsonWritesIdFirstAndNeedsBothMembers) {
  // `id` is written before `at`, and a fractional millisecond time is kept as it is.
  EXPECT_EQ(Recent({"879702784", 1700000000000.5}).encode(), R"({"id":"879702784","at":1700000000000.5})");
  // Order is preserved, and integral times are written with `.0`.
  EXPECT_EQ(RemoteConnect::encode({{"b", 2}, {"a", 1}}), R"([{"id":"b","at":2.0},{"id":"a","at":1.0}])");
  // An infinite time makes encoding fail, like any non-finite number.
  EXPECT_FALSE(Recent({"a", std::numeric_limits<double>::infinity()}).encode());
  auto back = RemoteConnect::decodeList(*RemoteConnect::encode({{"b", 2}, {"a", 1.25}}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<Recent>{{"b", 2}, {"a", 1.25}}));
  // Both members are needed with the right types, and an array is not one entry. Every refusal
  // carries a non-empty error text.
  for (const char* bad : {R"({"id":"a"})", R"({"at":1})", R"({"id":1,"at":1})", R"({"id":"a","at":"1"})", "[]"}) {
    auto r = Recent::decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(r.error().empty());
  }
}

TEST(RemoteConnect, SameSiteComparesTheWrittenSchemeHostAndPort) {
  // Dereferences the parse, so every literal below must be a URL that parses.
  auto url = [](const char* text) { return *Url::parse(text); };
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://example.com/a?x#y", "https://example.com/b", true},
      {"http://example.com/", "https://example.com/", false},
      {"https://example.com:443/", "https://example.com/", false},  // no default port is filled in
      {"https://example.com:8443/", "https://example.com:8443/x", true},
      {"https://example.com/", "https://EXAMPLE.com/", false},
      {"https://example.com:8443/", "https://example.com:9443/", false},
  };
  // Scheme, host and port are compared exactly as written: the host is case-sensitive and an
  // explicit :443 differs from none. Path, query and fragment are ignored.
  for (const auto& c : cases) EXPECT_EQ(RemoteConnect::sameSite(url(c.a), url(c.b)), c.same) << c.a << " " << c.b;
  // A missing URL never counts as the same site.
  EXPECT_FALSE(RemoteConnect::sameSite(std::nullopt, url("https://example.com/")));
}

TEST(RecentPartnerAge, Texts) {
  // `now` is in milliseconds, and the ages in the table are seconds multiplied by 1000.
  const double now = 1.7e12;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double agoSeconds;
    const char* text;
  } cases[] = {
      {59.4, "just now"},      {59.6, "1 min ago"},  {90, "2 min ago"},        {3599, "60 min ago"},
      {3600, "1 h ago"},       {86399, "24 h ago"},  {24 * 3600, "1 day ago"}, {36 * 3600, "2 days ago"},
      {-3600, "just now"},     {-0.7, "just now"},
  };
  // Seconds are rounded: 59.4 is under a minute and reads "just now", while 59.6 gives "1 min
  // ago". 90 s rounds to 2 min, and 3599 s to 60 min. Hours run from 3600 s to 86399 s ("24 h"),
  // then days, where 36 h rounds to 2. Future times read "just now".
  for (const auto& c : cases) EXPECT_EQ(RecentPartnerAge::text(now - c.agoSeconds * 1000, now), c.text) << c.agoSeconds;
  // Beyond what a 64-bit count of seconds holds.
  EXPECT_EQ(RecentPartnerAge::text(std::nan(""), now), "just now");
  // The infinite age is clamped to 9223372036854775807 s, about 106751991167300.6 days, which
  // rounds to the number shown. -1e300 clamps the same way.
  EXPECT_EQ(RecentPartnerAge::text(-inf, now), "106751991167301 days ago");
  // An infinite timestamp lies in the future, so it reads "just now".
  EXPECT_EQ(RecentPartnerAge::text(inf, now), "just now");
  EXPECT_EQ(RecentPartnerAge::text(-1e300, now), "106751991167301 days ago");
}

TEST(SessionWindowRule, MinimisesOnlyAShownPlainWindow) {
  struct Case {
    bool visible, minimized, embedding, fullScreen, answer;
  } cases[] = {
      {true, false, false, false, true},  {false, false, false, false, false}, {true, true, false, false, false},
      {true, false, true, false, false},  {true, false, false, true, false},
  };
  // Only the first row minimises. Each other row turns on exactly one blocking condition: hidden,
  // already minimised, embedding, or full screen.
  for (const auto& c : cases)
    EXPECT_EQ(SessionWindowRule::shouldMinimize(c.visible, c.minimized, c.embedding, c.fullScreen), c.answer);
}
