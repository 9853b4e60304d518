#include <gtest/gtest.h>

#include "TessalyCore/Support/LogPolicy.h"

using namespace tessaly;

namespace {

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

struct PrepareCase {
  const char* name;
  std::string line;
  std::optional<std::string> level;
  std::optional<LogPolicy::Prepared> expected;
};

void PrintTo(const PrepareCase& c, std::ostream* os) { *os << c.name; }

class LogPolicyPrepare : public testing::TestWithParam<PrepareCase> {};

TEST_P(LogPolicyPrepare, CleansMasksShortensAndLevels) {
  const auto& c = GetParam();
  EXPECT_EQ(LogPolicy::prepare(c.line, c.level), c.expected);
}

using P = LogPolicy::Prepared;
const std::string token36 = "abcdefghijklmnopqrstuvwxyz0123456789";

INSTANTIATE_TEST_SUITE_P(
    Table, LogPolicyPrepare,
    testing::Values(
        // whitespace
        PrepareCase{"runs_of_blanks_tabs_and_breaks", "  capture \t started\n on   display 2  ", std::nullopt,
                    P{"info", "capture started on display 2"}},
        PrepareCase{"unicode_spaces_count_as_blanks", "a\u00a0\u2003b\u3000c", std::nullopt, P{"info", "a b c"}},
        PrepareCase{"empty", "", std::nullopt, std::nullopt},
        PrepareCase{"only_whitespace", " \t\n\r ", "error", std::nullopt},
        // skipped prefixes
        PrepareCase{"rtc_in_capitals", "RTC: ice restart", std::nullopt, std::nullopt},
        PrepareCase{"rtc_after_leading_blanks", "   rtc: x", std::nullopt, std::nullopt},
        PrepareCase{"bracketed_debug_capital_d", "[Debug] frame 12", std::nullopt, std::nullopt},
        PrepareCase{"stats_line", "QZ-STATS fps=30", std::nullopt, std::nullopt},
        PrepareCase{"stats_line_lower_case", "qz-stats fps=30", "info", std::nullopt},
        PrepareCase{"debugger_is_dropped_too", "debugger attached", "warn", std::nullopt},
        PrepareCase{"rtc_in_the_middle_stays", "peer says rtc: hello", std::nullopt, P{"info", "peer says rtc: hello"}},
        PrepareCase{"debug_in_the_middle_stays", "no debug here", std::nullopt, P{"info", "no debug here"}},
        // secrets and addresses
        PrepareCase{"run_of_36_is_hidden", "token " + token36 + " sent", std::nullopt, P{"info", "token [hidden] sent"}},
        PrepareCase{"run_of_32_is_hidden", "id " + token36.substr(0, 32), std::nullopt, P{"info", "id [hidden]"}},
        PrepareCase{"run_of_31_stays", "id " + token36.substr(0, 31), std::nullopt,
                    P{"info", "id " + token36.substr(0, 31)}},
        PrepareCase{"dashes_and_underscores_are_token_characters", "k=" + repeated("a-_9", 10) + ".",
                    std::nullopt, P{"info", "k=[hidden]."}},
        PrepareCase{"two_tokens", token36 + " " + token36, "warn", P{"warn", "[hidden] [hidden]"}},
        PrepareCase{"e_mail_address", "signed in as jane.doe+help@mail.example.co.uk today", std::nullopt,
                    P{"info", "signed in as [address] today"}},
        PrepareCase{"address_without_a_dot_in_the_domain_stays", "user@localhost", std::nullopt,
                    P{"info", "user@localhost"}},
        // length
        PrepareCase{"exactly_200_stays", repeated("abcd ", 39) + "abcde", std::nullopt,
                    P{"info", repeated("abcd ", 39) + "abcde"}},
        PrepareCase{"250_becomes_199_and_ellipsis", repeated("abcde ", 41) + "abcd", std::nullopt,
                    P{"info", (repeated("abcde ", 41) + "abcd").substr(0, 199) + "…"}},
        PrepareCase{"multibyte_characters_count_once", repeated("é", 250), std::nullopt,
                    P{"info", repeated("é", 199) + "…"}},
        PrepareCase{"combined_accents_are_not_split", repeated("e\u0301", 201), std::nullopt,
                    P{"info", repeated("e\u0301", 199) + "…"}},
        PrepareCase{"masking_comes_before_the_cut", repeated(token36 + " ", 6), std::nullopt,
                    P{"info", "[hidden] [hidden] [hidden] [hidden] [hidden] [hidden]"}},
        // level
        PrepareCase{"timed_out_is_an_error", "request timed out", std::nullopt, P{"error", "request timed out"}},
        PrepareCase{"http_4xx_is_an_error", "answer HTTP 404 from service", std::nullopt,
                    P{"error", "answer HTTP 404 from service"}},
        PrepareCase{"http_5xx_is_an_error", "HTTP 599", std::nullopt, P{"error", "HTTP 599"}},
        PrepareCase{"http_3xx_is_not", "HTTP 304", std::nullopt, P{"info", "HTTP 304"}},
        PrepareCase{"problem_words_in_any_case", "Connection REFUSED by peer", std::nullopt,
                    P{"error", "Connection REFUSED by peer"}},
        PrepareCase{"couldnt", "couldn't open file", std::nullopt, P{"error", "couldn't open file"}},
        PrepareCase{"word_must_stand_alone", "failures are counted", std::nullopt, P{"info", "failures are counted"}},
        PrepareCase{"quiet_line_is_info", "viewer joined", std::nullopt, P{"info", "viewer joined"}},
        PrepareCase{"warn_stays_whatever_the_text", "send failed", "warn", P{"warn", "send failed"}},
        PrepareCase{"info_stays_whatever_the_text", "send failed", "info", P{"info", "send failed"}},
        PrepareCase{"error_stays", "all good", "error", P{"error", "all good"}},
        PrepareCase{"unknown_level_word_reads_the_text", "access denied", "notice", P{"error", "access denied"}},
        PrepareCase{"level_words_are_exact", "all good", "Error", P{"info", "all good"}}),
    [](const testing::TestParamInfo<PrepareCase>& info) { return std::string(info.param.name); });

TEST(LogPolicy, InvalidUtf8IsReplacedNotPassedOn) {
  auto p = LogPolicy::prepare(std::string("bad \xff\xfe byte"), std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->message, "bad \uFFFD\uFFFD byte");
}

// The expressions see only the first maxScanned units of a line, without a
// word the bound cuts: what lies beyond cannot change the message, nor its
// cost, and a token or address is never masked in part.
TEST(LogPolicy, ALongLineIsMaskedWithinItsFirstThousandUnits) {
  // Long tokens mask to little, so what follows them still shows.
  const std::string token120 = repeated(token36, 3) + token36.substr(0, 12);
  const std::string tokens7 = repeated(token120 + " ", 7), tokens8 = repeated(token120 + " ", 8);
  const std::string hidden7 = repeated("[hidden] ", 7), hidden8 = repeated("[hidden] ", 8);
  ASSERT_EQ(tokens7.size(), 847u);
  ASSERT_EQ(tokens8.size(), 968u);

  struct Case {
    const char* name;
    std::string line;
    std::string message;
  } cases[] = {
      {"an address that ends before the bound", tokens7 + repeated("ab ", 40) + "jane@mail.example.com",
       hidden7 + repeated("ab ", 40) + "[address]"},
      {"an address the bound cuts goes whole", tokens7 + repeated("ab ", 45) + "jane.doe@mail.example.com",
       hidden7 + repeated("ab ", 44) + "ab…"},
      {"a token the bound cuts goes whole", tokens7 + repeated("ab ", 40) + token36 + token36,
       hidden7 + repeated("ab ", 39) + "ab…"},
      {"a word ending right at the bound stays", tokens8 + repeated("ab ", 10) + "cd after",
       hidden8 + repeated("ab ", 10) + "cd…"},
      {"a word the bound cuts goes", tokens8 + repeated("ab ", 10) + "cde after", hidden8 + repeated("ab ", 9) + "ab…"},
      {"one word longer than the bound", repeated("a.", 3000), "…"},
  };
  for (const auto& c : cases) {
    auto prepared = LogPolicy::prepare(c.line, "info");
    ASSERT_TRUE(prepared) << c.name;
    EXPECT_EQ(prepared->message, c.message) << c.name;
  }

  // Whatever follows the bound, the message is the same.
  const std::string head = repeated("word ", 199) + "tail ";
  ASSERT_EQ(head.size(), 1000u);
  const auto expected = LogPolicy::prepare(head + "more", std::nullopt);
  for (const std::string& tail : {repeated("a.", 200000), repeated("a-", 200000), std::string("@example.com"),
                                  "failed " + repeated("x", 100000)}) {
    EXPECT_EQ(LogPolicy::prepare(head + tail, std::nullopt), expected);
  }
}

TEST(LogPolicy, LineKeyFormat) {
  auto zero = [] { return uint64_t{0}; };
  auto last = [] { return uint64_t{35 + 36 * 1000}; };
  struct Case {
    double time;
    int64_t count;
    std::function<uint64_t()> random;
    std::string key;
  };
  const std::vector<Case> cases = {
      {0, 0, zero, "0000000000000"},
      {0, 1297, zero, "0000000000100"},  // counter modulo 1296
      {0, 1295, last, "000000000" "zz" "zz"},
      {1.7e12, 0, zero, "0loyw3v28" "00" "00"},
      {1.7e12 + 0.9, 37, zero, "0loyw3v28" "11" "00"},      // whole milliseconds, toward zero
      {101559956668416.0 + 5, 0, zero, "000000005" "0000"},  // 36^9 + 5: its last nine digits
      {-5, 0, zero, "0000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogPolicy::lineKey(c.time, c.count, c.random), c.key) << c.time << " " << c.count;
  }
  uint64_t next = 0;
  EXPECT_EQ(LogPolicy::lineKey(0, 0, [&] { return next++; }), "00000000000" "01");
}

TEST(LogPolicy, LineKeysSortByTimeThenCounter) {
  auto r = [] { return uint64_t{7}; };
  std::vector<std::string> keys = {LogPolicy::lineKey(1.7e12, 5, r), LogPolicy::lineKey(1.7e12, 6, r),
                                   LogPolicy::lineKey(1.7e12 + 1, 0, r), LogPolicy::lineKey(1.7e12 + 36, 0, r),
                                   LogPolicy::lineKey(1.8e12, 0, r)};
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(LogPolicy, OldKeysNameTheOldestBeyondKeep) {
  EXPECT_EQ(LogPolicy::oldKeys({"b", "a", "c"}, 2), (std::vector<std::string>{"a"}));
  EXPECT_EQ(LogPolicy::oldKeys({"b", "a", "c"}, 3), (std::vector<std::string>{}));
  EXPECT_EQ(LogPolicy::oldKeys({"b", "a", "c"}, 300), (std::vector<std::string>{}));
  EXPECT_EQ(LogPolicy::oldKeys({"b", "a", "c"}, 0), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(LogPolicy::oldKeys({}, 0), (std::vector<std::string>{}));
}

}  // namespace
