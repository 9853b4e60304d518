#include <gtest/gtest.h>

#include "TessalyCore/Signal/SessionSource.h"

using namespace tessaly;

TEST(SessionSource, CleanIdKeepsOnlyNineAsciiDigits) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"123456789", true},      {"023456789", false},  {"12345678", false},   {"1234567890", false},
      {"1234 6789", false},     {"123456789\n", false}, {"+12345678", false}, {std::nullopt, false},
      {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6\xD9\xA7\xD9\xA8\xD9\xA9", false},  // Arabic-Indic
  };
  for (const auto& [id, valid] : cases) {
    EXPECT_EQ(SessionSource::cleanId(id), valid ? id : std::nullopt) << (id ? *id : "<none>");
  }
}

TEST(SessionSource, CleanNameFoldsWhiteSpaceAndControlCharacters) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"Ann", "Ann"},
      {"Ann \t\n  Lee", "Ann Lee"},
      {"  Ann  ", "Ann"},
      {"Ann\xE2\x80\x8DLee", "Ann Lee"},            // zero-width joiner becomes a blank
      {"Ann \xE2\x80\x8E Lee", "Ann Lee"},          // and merges with its neighbours
      {"\x01\x02 \t \xE2\x80\x8B", std::nullopt},   // only blanks and controls (ZWSP is Cf)
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {std::string(100, 'a'), std::string(64, 'a')},
  };
  for (const auto& [raw, clean] : cases) EXPECT_EQ(SessionSource::cleanName(raw), clean) << (raw ? *raw : "<none>");
}

TEST(SessionSource, GroupsInThrees) {
  EXPECT_EQ(SessionSource::grouped("123456789"), "123 456 789");
  EXPECT_EQ(SessionSource::grouped("12345"), "123 45");
  EXPECT_EQ(SessionSource::grouped(""), "");
}

TEST(SessionSource, PlacesAndLines) {
  const SessionSource both("123456789", "Ann");
  EXPECT_EQ(both.place(), "from 123 456 789 (Ann)");
  EXPECT_EQ(both.joinedLine("anonymous"), "viewer joined from 123 456 789 (Ann) with the ID and password");
  EXPECT_EQ(both.joinedLine(std::string(SessionSource::googleProviderId)),
            "viewer joined from 123 456 789 (Ann) with a Google account");
  EXPECT_EQ(both.joinedLine("password"), "viewer joined from 123 456 789 (Ann)");
  EXPECT_EQ(both.watcherLine(2), "a viewer joined to watch from 123 456 789 (Ann) (2 watching)");

  const SessionSource nameOnly(std::nullopt, "Ann");
  EXPECT_EQ(nameOnly.place(), "from a browser (Ann)");
  const SessionSource idOnly("123456789", std::nullopt);
  EXPECT_EQ(idOnly.place(), "from 123 456 789");

  const SessionSource neither;
  EXPECT_EQ(neither.place(), "");
  EXPECT_EQ(neither.joinedLine("other"), "viewer joined");
  EXPECT_EQ(neither.joinedLine(std::nullopt), "viewer joined");
  EXPECT_EQ(neither.joinedLine("anonymous"), "viewer joined with the ID and password");
  EXPECT_EQ(neither.watcherLine(1), "a viewer joined to watch (1 watching)");
}

TEST(SessionSource, FromASessionRecordTakesOnlyTextMembers) {
  const auto record = *json::parse(R"({"from":"123456789","fromName":"  Ann\tLee ","other":1})");
  EXPECT_EQ(SessionSource(record), SessionSource("123456789", "Ann Lee"));
  const auto numbers = *json::parse(R"({"from":123456789,"fromName":["Ann"]})");
  EXPECT_EQ(SessionSource(numbers), SessionSource());
  EXPECT_EQ(SessionSource(*json::parse("[]")), SessionSource());
  EXPECT_EQ(SessionSource("023456789", " \t "), SessionSource());
}
