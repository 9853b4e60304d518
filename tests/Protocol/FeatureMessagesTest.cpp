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

TEST_P(FeatureMessagesGolden, EncodesExactly) { tessaly::testing::expectGolden(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Messages, FeatureMessagesGolden, ::testing::ValuesIn(featureMessageCases()),
                         [](const auto& info) { return info.param.name; });

TEST(FeatureMessages, ChatLinesFitFourThousandBytes) {
  EXPECT_TRUE(ChatMessage::fits(std::string(4000, 'a')));
  EXPECT_FALSE(ChatMessage::fits(std::string(4001, 'a')));
  EXPECT_FALSE(ChatMessage::fits(""));
}

TEST(FeatureMessages, ListingWithUnencodableTimeIsNotSent) {
  FileListing listing{"files", "", {{"a", false, 1, std::nan("")}}, false};
  EXPECT_FALSE(json::encode(listing));
}

TEST(FeatureMessages, FileEntryEquality) {
  FileEntry a{"a", false, 1, 2};
  EXPECT_EQ(a, (FileEntry{"a", false, 1, 2}));
  EXPECT_NE(a, (FileEntry{"a", true, 1, 2}));
  EXPECT_NE(a, (FileEntry{"a", false, 1, 3}));
}
