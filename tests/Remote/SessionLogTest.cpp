/*
 * Pins down `SessionLog`, a list of `SessionRecord`s, each with a UUID, a start in milliseconds
 * and an optional end. `began` closes any open record at its own start and appends a new open
 * record, keeping only the newest fifty. `ended` closes the open record, if there is one.
 * `duration(now)` gives whole seconds, measured up to `now` for an open record. `durationText`
 * formats seconds, and `json` and `decode` round-trip the log, with decode errors sharing one
 * phrase.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>

#include "TessalyCore/Remote/SessionLog.h"

using namespace tessaly;

namespace {
// One hour in milliseconds, the unit of record times.
const double hour = 3600 * 1000;
}

TEST(SessionLog, BeganClosesTheOpenRecordAndKeepsTheNewestFifty) {
  SessionLog log;
  log.began(1000);
  log.began(1000 + hour);
  ASSERT_EQ(log.records.size(), 2u);
  EXPECT_EQ(log.records[0].end, 1000) << "an open record ends at its own start";
  // Once closed at its start, a record's duration is 0 whatever `now` is.
  EXPECT_EQ(log.records[0].duration(1e13), 0);
  EXPECT_TRUE(log.records[1].isOpen());
  // Measured from the start at 1000 + 1 h to a `now` of 1000 + 2 h, which is 3600 s.
  EXPECT_EQ(log.records[1].duration(1000 + 2 * hour), 3600);
  EXPECT_EQ(log.records[1].duration(1000 + 3 * hour), 7200) << "an open record grows with now";

  SessionLog many;
  std::set<std::string> ids;
  // 51 calls starting at 0 ms. The record from 0 falls off, so the oldest kept starts at 1000.
  for (int i = 0; i < 51; ++i) {
    many.began(1000.0 * i);
    ids.insert(many.records.back().id);
  }
  EXPECT_EQ(ids.size(), 51u);
  ASSERT_EQ(many.records.size(), 50u);
  EXPECT_EQ(many.records.front().start, 1000) << "the first one made is gone";
  for (size_t i = 0; i + 1 < many.records.size(); ++i) EXPECT_EQ(many.records[i].end, many.records[i].start);
  EXPECT_TRUE(many.records.back().isOpen());
  // `newestFirst` puts the last appended record, the open one, first.
  EXPECT_EQ(many.newestFirst().front(), many.records.back());
  // Version-4 UUID in lowercase hex, with the variant digit 8, 9, a or b.
  static const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, v4)) << id;
}

TEST(SessionLog, Ended) {
  SessionLog log;
  // With nothing open, `ended` adds no record.
  log.ended(5000);
  EXPECT_TRUE(log.records.empty());
  log.began(10000);
  // 70000 − 10000 ms gives 60 s, fixed from now on.
  log.ended(70000);
  EXPECT_EQ(log.records[0].duration(1e13), 60) << "a closed record does not grow";
  auto before = log;
  log.ended(90000);
  EXPECT_EQ(log, before) << "nothing open, nothing changes";
  log.began(100000);
  log.ended(99000);
  EXPECT_EQ(log.records[1].duration(0), 0) << "an end before the start is a duration of 0";
  // Times that are no numbers.
  SessionRecord odd{SessionRecord::newId(), 0, std::nan("")};
  // A NaN end yields 0, not NaN.
  EXPECT_EQ(odd.duration(0), 0);
  odd.end = std::numeric_limits<double>::infinity();
  // An infinite end clamps to the 64-bit maximum number of seconds.
  EXPECT_EQ(odd.duration(0), static_cast<double>(std::numeric_limits<int64_t>::max()));
}

TEST(SessionLog, DurationText) {
  const double inf = std::numeric_limits<double>::infinity();
  // Same format as `OutgoingLog::duration`, but taking seconds: 59.5 rounds to 60 s ("1 min"), and
  // 3900 s gives "1 h 05 min".
  const std::pair<double, const char*> cases[] = {
      {0, "0 s"},          {42, "42 s"},          {59.4, "59 s"},          {59.5, "1 min"},
      {3599, "59 min"},    {3600, "1 h 00 min"},  {3900, "1 h 05 min"},    {7322, "2 h 02 min"},
      {-5, "0 s"},         {std::nan(""), "0 s"}, {-inf, "0 s"},
      {1e300, "2562047788015215 h 30 min"},       {inf, "2562047788015215 h 30 min"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(SessionLog::durationText(seconds), text) << seconds;
}

TEST(SessionLog, Json) {
  SessionLog log;
  log.began(1700000000000.5);
  log.began(1700000360000);
  auto text = log.json();
  ASSERT_TRUE(text);
  auto value = json::parse(*text);
  ASSERT_TRUE(value);
  // A closed record writes exactly three members: id, start and end.
  EXPECT_EQ((*value)["records"][0].size(), 3u);
  EXPECT_FALSE((*value)["records"][1].contains("end")) << "an open record has no end";
  auto back = SessionLog::decode(*text);
  ASSERT_TRUE(back);
  // The fractional start and the open second record both survive the round trip.
  EXPECT_EQ(*back, log);
  EXPECT_TRUE(back->records[1].isOpen());

  const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // An uppercase UUID is accepted and stored in lowercase.
  auto upper = SessionLog::decode(R"({"records":[{"id":")" + id + R"(","start":5}]})");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->records[0].id, "0f8fad5b-d9cb-469f-a165-70867728950e");

  const std::string good = R"("id":"0f8fad5b-d9cb-469f-a165-70867728950e")";
  // Parallel to `bad`, giving each refused text a label for the failure message.
  const char* what[] = {"no records", "no id", "no start", "a start that is text", "an end that is text",
                        "an id that is no UUID", "records that are no list", "not JSON"};
  const std::string bad[] = {
      R"({})",
      R"({"records":[{"start":5}]})",
      R"({"records":[{)" + good + R"(}]})",
      R"({"records":[{)" + good + R"(,"start":"5"}]})",
      R"({"records":[{)" + good + R"(,"start":5,"end":"6"}]})",
      R"({"records":[{"id":"0f8fad5b-d9cb-469f-a165-70867728950","start":5}]})",
      R"({"records":{}})",
      "records",
  };
  for (size_t i = 0; i < std::size(bad); ++i) {
    auto r = SessionLog::decode(bad[i]);
    ASSERT_FALSE(r) << what[i];
    // Every refusal carries the same leading phrase, whatever the cause.
    EXPECT_NE(r.error().find("the session log does not read"), std::string::npos) << r.error();
  }
  // A NaN start makes the log refuse to encode.
  const SessionLog notFinite{{SessionRecord{SessionRecord::newId(), std::nan(""), std::nullopt}}};
  EXPECT_FALSE(notFinite.json());
}
