#include <gtest/gtest.h>

#include "TessalyCore/Signal/ServerSentEventParser.h"

using namespace tessaly;

namespace {

std::vector<ServerSentEvent> feedAll(ServerSentEventParser& parser, const std::vector<std::string>& chunks) {
  std::vector<ServerSentEvent> out;
  for (const auto& c : chunks) {
    auto events = parser.feed(c);
    out.insert(out.end(), events.begin(), events.end());
  }
  return out;
}

std::vector<std::string> bytes(const std::string& text) {
  std::vector<std::string> out;
  for (char c : text) out.emplace_back(1, c);
  return out;
}

struct ParserCase {
  const char* name;
  std::string stream;
  std::vector<ServerSentEvent> events;
};

class ParserTable : public ::testing::TestWithParam<ParserCase> {};

}  // namespace

TEST_P(ParserTable, WholeAndByteByByteGiveTheSameEvents) {
  const auto& c = GetParam();
  ServerSentEventParser whole;
  EXPECT_EQ(whole.feed(c.stream), c.events);
  ServerSentEventParser single;
  EXPECT_EQ(feedAll(single, bytes(c.stream)), c.events);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, ParserTable,
    ::testing::Values(
        ParserCase{"eventAndData", "event: put\ndata: {\"a\":1}\n\n", {{"put", "{\"a\":1}"}}},
        ParserCase{"carriageReturns", "event: put\r\ndata: {\"a\":1}\r\n\r\n", {{"put", "{\"a\":1}"}}},
        ParserCase{"loneCarriageReturnEndsNothing", "event: put\rdata: x\n\n", {{"putdata: x", ""}}},
        ParserCase{"dataOnlyIsAMessage", "data: hello\n\n", {{"message", "hello"}}},
        ParserCase{"multiLineData", "event: e\ndata: one\ndata:two\ndata:  three\n\n", {{"e", "one\ntwo\n three"}}},
        ParserCase{"commentsOnly", ": keep\n: alive\n\n", {}},
        ParserCase{"commentBetween", "event: e\n: note\ndata: x\n\n", {{"e", "x"}}},
        ParserCase{"dataWithoutColon", "event: e\ndata\n\n", {{"e", ""}}},
        ParserCase{"dataWithoutColonTwice", "data\ndata\n\n", {{"message", "\n"}}},
        ParserCase{"laterEventNameWins", "event: a\nevent: b\ndata: x\n\n", {{"b", "x"}}},
        ParserCase{"otherFieldsIgnored", "id: 7\nretry: 100\nevent: e\nfoo: bar\n\n", {{"e", ""}}},
        ParserCase{"colonInValue", "event: put\ndata: {\"path\":\"/a:b\"}\n\n", {{"put", "{\"path\":\"/a:b\"}"}}},
        ParserCase{"nameOnlyEmptyData", "event: keep-alive\ndata: null\n\nevent: put\ndata: 1\n\n",
                   {{"keep-alive", "null"}, {"put", "1"}}},
        ParserCase{"extraBlankLines", "\n\n\nevent: e\n\n\n\n", {{"e", ""}}},
        ParserCase{"notUTF8", "event: e\ndata: \xff\xfe\n\nevent: f\n\n", {{"f", ""}}},
        ParserCase{"unfinishedBlockWaits", "event: e\ndata: x\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerSentEventParser, AnEventArrivesWithItsBlankLine) {
  ServerSentEventParser parser;
  EXPECT_TRUE(parser.feed("event: put\n").empty());
  EXPECT_TRUE(parser.feed("data: {}\n").empty());
  auto events = parser.feed("\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (ServerSentEvent{"put", "{}"}));
  EXPECT_EQ(parser.buffered(), 0u);
  // A CR LF pair split across chunks.
  EXPECT_TRUE(parser.feed("event: a\r").empty());
  EXPECT_TRUE(parser.feed("\n\r").empty());
  EXPECT_EQ(parser.feed("\n"), (std::vector<ServerSentEvent>{{"a", ""}}));
}

TEST(ServerSentEventParser, ABlockThatNeverEndsIsBounded) {
  ServerSentEventParser parser;
  std::string line = "data: " + std::string(64 * 1024, 'x') + "\n";
  size_t fed = 0;
  while (!parser.overflowed() && fed <= ServerSentEventParser::maxBuffer + line.size()) {
    parser.feed(line);
    fed += line.size();
  }
  EXPECT_TRUE(parser.overflowed());
  EXPECT_LE(parser.buffered(), ServerSentEventParser::maxBuffer);
}
