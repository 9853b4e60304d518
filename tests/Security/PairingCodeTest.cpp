#include <gtest/gtest.h>

#include <set>

#include "TessalyCore/Security/PairingCode.h"
#include "TessalyCore/Security/PairingWindow.h"
#include "TessalyCore/Security/PasswordHasher.h"
#include "TessalyCore/Support/WallClock.h"
#include "TestSupport/Hex.h"
#include "TestSupport/LogAudit.h"

using namespace tessaly;

TEST(PairingCode, AlphabetLeavesOutIlOAndU) {
  EXPECT_EQ(PairingCode::alphabet, "0123456789ABCDEFGHJKMNPQRSTVWXYZ");
  EXPECT_EQ(PairingCode::alphabet.size(), 32u);
  EXPECT_EQ(PairingCode::length, 8);
  EXPECT_EQ(PairingCode::iterations, 200000u);
}

TEST(PairingCode, GenerateDrawsEightAlphabetSymbolsThatDoNotRepeatInARow) {
  std::string previous;
  std::set<char> seen;
  for (int i = 0; i < 500; ++i) {
    const auto code = PairingCode::generate();
    ASSERT_EQ(code.size(), 8u);
    for (char c : code) ASSERT_NE(PairingCode::alphabet.find(c), std::string_view::npos) << code;
    ASSERT_NE(code, previous);
    previous = code;
    seen.insert(code.begin(), code.end());
  }
  EXPECT_EQ(seen.size(), 32u);
}

TEST(PairingCode, NormalizeUndoesDisplayAndTypingHabits) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"ABCD2345", "ABCD2345"},
      {"ABCD-2345", "ABCD2345"},
      {"abcd-2345", "ABCD2345"},
      {" ab cd 23 45 \n", "ABCD2345"},
      {"o0Oi1Il5", "00011115"},
      {"LIOO-LIOO", "11001100"},
      {"ABCD234", std::nullopt},
      {"ABCD23456", std::nullopt},
      {"ABCD234U", std::nullopt},
      {"ABCD234u", std::nullopt},
      {"ABCD_234", std::nullopt},
      {"ABCD234\xC3\x89", std::nullopt},  // É
      {"", std::nullopt},
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(PairingCode::normalize(typed), expected) << typed;
  for (int i = 0; i < 20; ++i) {
    const auto code = PairingCode::generate();
    EXPECT_EQ(PairingCode::normalize(PairingCode::display(code)), code);
  }
}

TEST(PairingCode, DisplayGroupsEightCharactersOnly) {
  EXPECT_EQ(PairingCode::display("ABCD2345"), "ABCD-2345");
  EXPECT_EQ(PairingCode::display("ABCD234"), "ABCD234");
  EXPECT_EQ(PairingCode::display("ABCD23456"), "ABCD23456");
  EXPECT_EQ(PairingCode::display(""), "");
}

TEST(PairingCode, KeyIsPbkdf2OfTheCodeWithThePairLabel) {
  test::usedSecret("ABCD2345");
  EXPECT_EQ(test::hex(PairingCode::key("ABCD2345", "123456789", std::string(22, 'A'))),
            "af97ade81541a9346d061d3002af6db10534e55e1c34fcf8b50514677443c84f");
  // The code is used exactly as given: no normalisation.
  EXPECT_NE(PairingCode::key("abcd2345", "123456789", std::string(22, 'A')),
            PairingCode::key("ABCD2345", "123456789", std::string(22, 'A')));
}

TEST(PairingWindow, OpenForTwoMinutesOrUntilTheThirdFailure) {
  ManualWallClock clock(1.7e12);
  const Date t = Date::now(clock);
  PairingWindow window("ABCD2345", t);
  EXPECT_EQ(window.expires, t + 120);
  clock.advance(119'000);
  EXPECT_TRUE(window.isOpen(Date::now(clock)));
  clock.advance(1'000);
  EXPECT_FALSE(window.isOpen(Date::now(clock)));

  PairingWindow failing("ABCD2345", t);
  failing.recordFailure();
  failing.recordFailure();
  EXPECT_TRUE(failing.isOpen(t));
  failing.recordFailure();
  EXPECT_FALSE(failing.isOpen(t));
  failing.failures = std::numeric_limits<int64_t>::max();
  failing.recordFailure();
  EXPECT_FALSE(failing.isOpen(t));
}
