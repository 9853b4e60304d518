#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "TessalyCore/Signal/SessionHistory.h"

using namespace tessaly;

namespace {

// `count` copies of a character (a UTF-8 text).
std::string repeated(const std::string& character, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += character;
  return out;
}

}  // namespace

TEST(SessionHistory, BeginAndFinishMakeTheRecord) {
  auto info = SessionHistory::begin(false, "google.com", "ann@example.com",
                                    SessionSource(std::string("123456789"), std::string(" Ann\tLee ")), 1000.25);
  EXPECT_EQ(info.mode, "google");
  EXPECT_EQ(SessionHistory::finish(info, "Office Mac", 2000.5),
            json::Value::parse(R"({"start":1000.25,"end":2000.5,"mode":"google","provider":"google.com",
                "email":"ann@example.com","name":"Office Mac","from":"123456789","fromName":"Ann Lee"})"));

  struct Case {
    const char* what;
    std::function<void(SessionHistory::Info&, std::string& name, double& end)> change;
    std::optional<std::string> expected;  // the record, or none
  };
  const std::string bare = R"("start":1000,"end":2000,"mode":"guest")";
  const std::string wideName = repeated("é", 34) + repeated("漢", 36);  // 70 characters
  const Case cases[] = {
      {"bare guest", [](auto&, auto&, auto&) {}, "{" + bare + "}"},
      {"end equal to start", [](auto&, auto&, double& end) { end = 1000; },
       R"({"start":1000,"end":1000,"mode":"guest"})"},
      {"end 1 ms before start", [](auto&, auto&, double& end) { end = 999; }, std::nullopt},
      {"end not a number", [](auto&, auto&, double& end) { end = std::nan(""); }, std::nullopt},
      {"start not a number", [](auto& i, auto&, auto&) { i.start = std::nan(""); }, std::nullopt},
      {"a mode other than google", [](auto& i, auto&, auto&) { i.mode = "Google"; }, "{" + bare + "}"},
      {"provider of 16 characters", [](auto& i, auto&, auto&) { i.provider = std::string(16, 'p'); },
       "{" + bare + R"(,"provider":")" + std::string(16, 'p') + "\"}"},
      {"provider of 17 characters", [](auto& i, auto&, auto&) { i.provider = std::string(17, 'p'); },
       "{" + bare + "}"},
      {"e-mail of 255 characters", [](auto& i, auto&, auto&) { i.email = std::string(255, 'e'); }, "{" + bare + "}"},
      {"e-mail of 254 two-byte characters", [](auto& i, auto&, auto&) { i.email = repeated("é", 254); },
       "{" + bare + R"(,"email":")" + repeated("é", 254) + "\"}"},
      {"empty provider and e-mail", [](auto& i, auto&, auto&) { i.provider = ""; i.email = ""; }, "{" + bare + "}"},
      {"a 70-character name is cut to 64 characters", [&](auto&, std::string& name, auto&) { name = wideName; },
       "{" + bare + R"(,"name":")" + repeated("é", 34) + repeated("漢", 30) + "\"}"},
      {"a combining mark stays with its letter",
       [](auto&, std::string& name, auto&) { name = std::string(63, 'a') + "e\xCC\x81" + "x"; },
       "{" + bare + R"(,"name":")" + std::string(63, 'a') + "e\xCC\x81\"}"},
      {"a source that does not clean", [](auto& i, auto&, auto&) { i.source = SessionSource(std::string("012345678"), std::string(" \t")); },
       "{" + bare + "}"},
  };
  for (const auto& c : cases) {
    auto i = SessionHistory::begin(true, std::nullopt, std::nullopt, SessionSource(), 1000);
    std::string name;
    double end = 2000;
    c.change(i, name, end);
    auto record = SessionHistory::finish(i, name, end);
    if (!c.expected) {
      EXPECT_FALSE(record) << c.what;
      continue;
    }
    ASSERT_TRUE(record) << c.what;
    EXPECT_EQ(*record, json::Value::parse(*c.expected)) << c.what;
  }
  EXPECT_FALSE(SessionHistory::finish(std::nullopt, "name", 2000));
}

TEST(SessionHistory, OldKeysLeaveTheNewest) {
  EXPECT_EQ(SessionHistory::oldKeys({"c", "a", "d", "b"}, 2), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SessionHistory::oldKeys({"b", "a"}, 2).empty());
  EXPECT_EQ(SessionHistory::oldKeys({"b", "a"}, 0), (std::vector<std::string>{"a", "b"}));
}
