/*
 * Checks the exact JSON that chat, clipboard, file-transfer, file-operation, file-listing and
 * printer-list messages encode to, using golden tables. golden() encodes each message while the
 * table is built, and expectGolden compares that output with the golden text after bringing it to
 * the encoder's normal form. Separate tests pin the chat size rule against the text the receiver
 * gets after invalid bytes are replaced, check that a listing with a non-finite time does not
 * encode, and check FileEntry equality.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "GoldenJson.h"
#include "TessalyCore/Protocol/ChatMessage.h"
#include "TessalyCore/Protocol/ClipMessage.h"
#include "TessalyCore/Protocol/FileEntry.h"
#include "TessalyCore/Protocol/FileEvent.h"
#include "TessalyCore/Protocol/FileListing.h"
#include "TessalyCore/Protocol/FileOpResult.h"
#include "TessalyCore/Protocol/PrinterList.h"

using namespace tessaly;
using tessaly::testing::golden;
using tessaly::testing::GoldenCase;

namespace {

// Optional members left as nullopt are omitted from the output, as in file-error without name or
// size, or printers without defaultName. A modified time of 0 must appear as 0.0 because the
// golden compare keeps the integer and double kinds apart.
std::vector<GoldenCase> featureMessageCases() {
  return {
      golden("chat", ChatMessage{"chat", "Hello \"there\"\n\xc3\xa9"}, R"({"t":"chat","text":"Hello \"there\"\n\u00e9"})"),
      golden("clip", ClipMessage{"clip", ""}, R"({"t":"clip","text":""})"),
      golden("fileReady", FileEvent{"file-ready", 7}, R"({"t":"file-ready","tid":7})"),
      golden("fileOk", FileEvent{"file-ok", 7, "report (1).pdf"}, R"({"t":"file-ok","tid":7,"name":"report (1).pdf"})"),
      golden("fileStart", FileEvent{"file-start", 1, "notes.txt", 12345},
             R"({"t":"file-start","tid":1,"name":"notes.txt","size":12345})"),
      golden("printOk", FileEvent{"print-ok", 3, "Office"}, R"({"t":"print-ok","tid":3,"name":"Office"})"),
      golden("fileErrorNoTransfer", FileEvent{"file-error", 0, std::nullopt, std::nullopt, std::nullopt, "no-such-folder"},
             R"({"t":"file-error","tid":0,"code":"no-such-folder"})"),
      golden("fileErrorReceiver", FileEvent{"file-error", 9, std::nullopt, std::nullopt, std::nullopt, "tooLarge"},
             R"({"t":"file-error","tid":9,"code":"tooLarge"})"),
      golden("fileOpDeleted", FileOpResult{"file-op-result", "delete", "Documents/a.txt", std::nullopt, true, std::nullopt},
             R"({"t":"file-op-result","op":"delete","path":"Documents/a.txt","ok":true})"),
      golden("fileOpRenamed", FileOpResult{"file-op-result", "rename", "a.txt", "b.txt", true, std::nullopt},
             R"({"t":"file-op-result","op":"rename","path":"a.txt","name":"b.txt","ok":true})"),
      golden("fileOpFailed", FileOpResult{"file-op-result", "mkdir", "x", std::nullopt, false, "exists"},
             R"({"t":"file-op-result","op":"mkdir","path":"x","ok":false,"code":"exists"})"),
      golden("filesEmpty", FileListing{"files", "", {}, false}, R"({"t":"files","path":"","entries":[],"more":false})"),
      golden("files",
             FileListing{"files", "Documents", {{"Music", true, 0, 0}, {"a.txt", false, 42, 1700000000000.5}}, true},
             R"({"t":"files","path":"Documents","entries":[)"
             R"({"name":"Music","dir":true,"size":0,"modified":0.0},)"
             R"({"name":"a.txt","dir":false,"size":42,"modified":1700000000000.5}],"more":true})"),
      golden("printers", PrinterList{"printers", {"Office", "Lab"}, "Lab"},
             R"({"t":"printers","names":["Office","Lab"],"defaultName":"Lab"})"),
      golden("printersNoDefault", PrinterList{"printers", {"Office"}, std::nullopt},
             R"({"t":"printers","names":["Office"]})"),
      golden("printersNone", PrinterList{"printers", {}, std::nullopt}, R"({"t":"printers","names":[]})"),
  };
}

}  // namespace

class FeatureMessagesGolden : public ::testing::TestWithParam<GoldenCase> {};

// A case fails here if its message did not encode or its text differs from the golden text.
TEST_P(FeatureMessagesGolden, EncodesExactly) { tessaly::testing::expectGolden(GetParam()); }

// Each case is named after its first argument, so the case names must be unique and usable as
// gtest names.
INSTANTIATE_TEST_SUITE_P(Messages, FeatureMessagesGolden, ::testing::ValuesIn(featureMessageCases()),
                         [](const auto& info) { return info.param.name; });

TEST(FeatureMessages, ChatLinesFitFourThousandBytes) {
  // The bounds are 4000 bytes accepted and 4001 rejected. An empty line is never accepted.
  EXPECT_TRUE(ChatMessage::fits(std::string(4000, 'a')));
  EXPECT_FALSE(ChatMessage::fits(std::string(4001, 'a')));
  EXPECT_FALSE(ChatMessage::fits(""));
}

// Each byte that is not UTF-8 goes out as a 3-byte replacement character:
// the limit holds for the line as the other side receives it.
TEST(FeatureMessages, ChatLinesFitAsTheyAreSent) {
  // 3997 bytes leave exactly three bytes, one replacement character, before the 4000-byte limit.
  const std::string a3997(3997, 'a');
  struct Case {
    std::string line;
    // Byte length of the line as the receiver decodes it.
    size_t sent;
  } cases[] = {
      {a3997 + "\xFF", 4000},
      {a3997 + "a\xFF", 4001},
      {std::string(1333, '\xFF') + "a", 4000},
      {std::string(1334, '\xFF'), 4002},
      {a3997 + "\xC3\xA9", 3999},          // é is two valid bytes
      {a3997 + "\xE2\x82", 4000},          // a cut sequence is one replacement
      {a3997 + "\xE2\x82" + "a", 4001},
      {a3997 + "\xC0\xAF", 4003},          // an overlong form: two
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    EXPECT_EQ(ChatMessage::encodedSize(c.line), c.sent);
    // fits compares the replaced size, not the raw byte count, against maxBytes.
    EXPECT_EQ(ChatMessage::fits(c.line), c.sent <= ChatMessage::maxBytes);
    // Encoding and decoding the message confirms that encodedSize predicts the text the receiver
    // actually gets.
    auto sent = json::decode<ChatMessage>(*json::encode(ChatMessage{"chat", c.line}));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->text.size(), c.sent);
  }
}

TEST(FeatureMessages, ListingWithUnencodableTimeIsNotSent) {
  // A NaN modified time inside one entry makes encoding of the whole listing return nothing.
  FileListing listing{"files", "", {{"a", false, 1, std::nan("")}}, false};
  EXPECT_FALSE(json::encode(listing));
}

TEST(FeatureMessages, FileEntryEquality) {
  FileEntry a{"a", false, 1, 2};
  EXPECT_EQ(a, (FileEntry{"a", false, 1, 2}));
  EXPECT_NE(a, (FileEntry{"a", true, 1, 2}));
  EXPECT_NE(a, (FileEntry{"a", false, 1, 3}));
}
