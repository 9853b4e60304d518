/*
 * Pins down `OutgoingLog`, which turns `conn` events and `close` calls into readable log lines,
 * each with a level. It is built from a clock returning milliseconds and a lookup from a raw ID to
 * a display name, and it tracks at most one attempt in progress, exposed by `current()`. `handle`
 * takes a parsed event and `close` takes a reason code, and both return an optional `Line`. The
 * durations in lines come from the clock readings between steps. Malformed events change nothing,
 * and the static `reasons`, `reason` and `duration` helpers are checked on their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TessalyCore/Remote/OutgoingLog.h"

using namespace tessaly;
using Line = OutgoingLog::Line;

namespace {

// One step of a case: an event (JSON text), or a close with a code, after
// `afterMs` more milliseconds.
struct Step {
  // Left empty for close steps, which use `closeCode` instead.
  std::string event;
  // Added to the test clock before the step runs, so the gaps between steps become the durations
  // in the lines.
  double afterMs = 0;
  std::optional<std::string> closeCode = std::nullopt;
};
// A close step with no time gap, carrying the given reason code.
Step close(const std::string& code) { return Step{"", 0, code}; }

// Builds the event text. `extra` must begin with a comma, since it is pasted straight after the
// `id` member.
std::string conn(const std::string& step, const std::string& id, const std::string& extra = "") {
  return R"({"t":"conn","step":")" + step + R"(","id":")" + id + "\"" + extra + "}";
}

}  // namespace

TEST(OutgoingLog, EventSequences) {
  const std::string id = "123456789";
  // 100 characters, returned as the name of 200000000 to check the cut to 64.
  const std::string longName(100, 'n');
  // Nine-digit IDs are shown in groups of three, and other IDs are shown as given. `how` values of
  // `id` and `pair` add a phrase, while other values or non-text add nothing. A failure before
  // connecting is an error. A lost connection, a protocol failure or an end with no code is a
  // warning, and the rest are info.
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::optional<Line> last;  // the line of the last step
  } cases[] = {
      {"start by ID", {{conn("start", id, R"(,"how":"id")")}}, Line{"connecting to 123 456 789 with the ID and password", "info"}},
      {"start, unknown how", {{conn("start", id, R"(,"how":"telepathy")")}}, Line{"connecting to 123 456 789", "info"}},
      {"start, how not a text", {{conn("start", id, R"(,"how":1)")}}, Line{"connecting to 123 456 789", "info"}},
      {"start, other ID shape", {{conn("start", "abc-DEF-1", R"(,"how":"pair")")}}, Line{"connecting to abc-DEF-1 to pair", "info"}},
      {"connected without a name", {{conn("connected", "100000000")}}, Line{"connected to 100 000 000", "info"}},
      {"connected, a long name cut to 64", {{conn("connected", "200000000")}},
       Line{"connected to 200 000 000 (" + std::string(64, 'n') + ")", "info"}},
      {"failed before connecting", {{conn("start", id)}, {conn("failed", id, R"(,"code":"busy")")}},
       Line{"could not connect to 123 456 789: the computer is busy with another session", "error"}},
      {"given up before connecting", {{conn("start", id)}, {conn("failed", id, R"(,"code":"window-closed")")}},
       Line{"stopped connecting to 123 456 789: the window was closed", "info"}},
      {"ended by the other side after 95 s",
       {{conn("start", id)}, {conn("connected", id)}, {conn("ended", id, R"(,"code":"host-ended")"), 95000}},
       Line{"disconnected from 123 456 789 after 2 min: the other computer ended it", "info"}},
      {"connection lost", {{conn("connected", id)}, {conn("ended", id, R"(,"code":"connection-lost")"), 95000}},
       Line{"disconnected from 123 456 789 after 2 min: the connection was lost", "warn"}},
      {"ended here", {{conn("connected", id)}, {conn("ended", id, R"(,"code":"person")"), 95000}},
       Line{"disconnected from 123 456 789 after 2 min", "info"}},
      {"failed after connecting", {{conn("connected", id)}, {conn("failed", id, R"(,"code":"protocol")"), 1500}},
       Line{"disconnected from 123 456 789 after 2 s: the two versions do not match", "warn"}},
      {"ended with no earlier event", {{conn("ended", id, R"(,"code":"removed")")}},
       Line{"disconnected from 123 456 789: removed by the person in charge", "info"}},
      {"failed for b while a is in progress", {{conn("start", "aaaa")}, {conn("failed", "bbbb", R"(,"code":"busy")")}},
       Line{"could not connect to bbbb: the computer is busy with another session", "error"}},
      {"... which forgets a", {{conn("start", "aaaa")}, {conn("failed", "bbbb")}, close("person")}, std::nullopt},
      {"close while connecting", {{conn("start", id)}, close("busy")},
       Line{"stopped connecting to 123 456 789: the computer is busy with another session", "info"}},
      {"close once connected", {{conn("connected", id)}, {"", 3570000, "new-attempt"}},
       Line{"disconnected from 123 456 789 after 1 h 00 min: a new connection was started", "info"}},
      {"close with nothing in progress", {close("person")}, std::nullopt},
      {"code not a text", {{conn("failed", id, R"(,"code":7)")}},
       Line{"could not connect to 123 456 789: no reason given", "error"}},
      {"unlisted code", {{conn("failed", id, R"(,"code":"custom-7")")}}, Line{"could not connect to 123 456 789: custom-7", "error"}},
      {"other step keeps the attempt", {{conn("connected", id)}, {conn("paused", id)}, {conn("ended", id), 5000}},
       Line{"disconnected from 123 456 789 after 5 s: no reason given", "warn"}},
  };
  for (const auto& c : cases) {
    // The clock starts at 1000 ms. A 95000 ms gap reads as 95 s, which rounds to "2 min", and
    // 3570000 ms (59.5 min) rounds up to "1 h 00 min".
    double now = 1000;
    // An empty name from the lookup means no name is shown, as in "connected without a name".
    OutgoingLog log([&] { return now; }, [&](const std::string& raw) {
      return raw == "200000000" ? longName : std::string();
    });
    std::optional<Line> line;
    for (const auto& step : c.steps) {
      now += step.afterMs;
      // Only the last step's line is kept, so earlier steps just set up the tracked state.
      line = step.closeCode ? log.close(*step.closeCode) : log.handle(*json::parse(step.event));
    }
    EXPECT_EQ(line, c.last) << c.what << (line ? ": " + line->text : "");
  }
}

TEST(OutgoingLog, MalformedEventsAreIgnoredAndChangeNothing) {
  OutgoingLog log([] { return 0.0; }, [](const std::string&) { return std::string(); });
  // A connected attempt is now tracked, and the snapshot below must survive every ignored event.
  ASSERT_TRUE(log.handle(*json::parse(conn("connected", "123456789"))));
  const auto before = log.current();
  // The ignored events are a wrong `t`, IDs of 3 or 21 characters, underscores, spaces or
  // non-ASCII letters, a non-text step, a numeric id, a missing id, and a JSON array. A
  // four-character ID such as `aaaa` is accepted in the table above.
  const std::string ignored[] = {
      R"({"t":"chat","step":"ended","id":"123456789"})",
      conn("ended", "abc"),                     // 3 characters
      conn("ended", std::string(21, 'a')),      // 21 characters
      conn("ended", "ab_cd"),
      conn("ended", "ab cd"),
      conn("ended", "abcdé"),
      R"({"t":"conn","step":1,"id":"123456789"})",
      R"({"t":"conn","step":"ended","id":123456789})",
      R"({"t":"conn","step":"ended"})",
      R"(["conn"])",
  };
  for (const auto& event : ignored) {
    EXPECT_EQ(log.handle(*json::parse(event)), std::nullopt) << event;
    EXPECT_EQ(log.current(), before) << event;
  }
}

TEST(OutgoingLog, ReasonsAndDurations) {
  // The table of known reason codes holds 27 entries.
  EXPECT_EQ(OutgoingLog::reasons().size(), 27u);
  EXPECT_EQ(OutgoingLog::reason("relay-unreachable"), "the Pellora service could not be reached");
  // Unlisted codes such as `custom-7` or forty x's are echoed. An uppercase letter, an underscore,
  // 41 characters or empty text give "no reason given".
  const std::pair<std::string, std::string> reasons[] = {
      {"custom-7", "custom-7"},
      {std::string(40, 'x'), std::string(40, 'x')},
      {"Custom-7", "no reason given"},
      {"custom_7", "no reason given"},
      {std::string(41, 'x'), "no reason given"},
      {"", "no reason given"},
  };
  for (const auto& [code, sentence] : reasons) EXPECT_EQ(OutgoingLog::reason(code), sentence) << code;

  const double inf = std::numeric_limits<double>::infinity();
  // Milliseconds are rounded to whole seconds: 59400 gives "59 s", and 59500 gives 60 s, shown as
  // "1 min". Negative, NaN and -inf give "0 s". +inf clamps to the 64-bit maximum of
  // 9223372036854775807 s, about 153722867280912930 min, which is 2562047788015215 h 30 min.
  const std::pair<double, const char*> durations[] = {
      {1500, "2 s"},          {59400, "59 s"},         {59500, "1 min"},    {95000, "2 min"},
      {3570000, "1 h 00 min"}, {4500000, "1 h 15 min"}, {-3000, "0 s"},     {std::nan(""), "0 s"},
      {-inf, "0 s"},          {inf, "2562047788015215 h 30 min"},
  };
  for (const auto& [ms, text] : durations) EXPECT_EQ(OutgoingLog::duration(ms), text) << ms;
}
