// Chat, files, clipboard and printing as the host hands them to its
// session features: what a guest and an owner may use, the chat and the
// clipboard both ways, printing through the print tools, and the session's
// end.
#include <cstdlib>
#include <fstream>

#include "HostController/SignedInFixture.h"
#include "TestSupport/HostInside.h"
#include "TessalyCore/Features/FileFrame.h"
#include "TessalyCore/Support/SHA256Streaming.h"
#include "TestSupport/FakePasteboard.h"
#include "TestSupport/TempFolder.h"

using namespace tessaly;
using namespace tessaly::test;
namespace fs = std::filesystem;

namespace {

class HostFeaturesTest : public SignedInFixture {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    savedHome = old ? std::optional<std::string>(old) : std::nullopt;
    old = std::getenv("XDG_RUNTIME_DIR");
    savedRuntime = old ? std::optional<std::string>(old) : std::nullopt;
    fs::create_directories(home.path() / "Documents");
    std::ofstream(home.path() / "Documents" / "a.txt") << "a";
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
    pasteboard = clip;
    makeHost();
    host->setOnChat([this](const std::string& text) { chats.push_back(text); });
  }
  void TearDown() override {
    if (savedHome) setenv("HOME", savedHome->c_str(), 1); else unsetenv("HOME");
    if (savedRuntime) setenv("XDG_RUNTIME_DIR", savedRuntime->c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
  }

  void letIn(bool guest) {
    signIn(guest);
    inside(*host).features().begin(inside(*host).viewer().peer, !guest);
    control = HostControllerInside(*host).controlHandler(viewerSession());
    file = HostControllerInside(*host).fileHandler(viewerSession());
  }
  void say(const std::string& json) {
    control(json);
    dispatcher.runUntilIdle();
  }

  // Uploads `content` as a print job with the announcement's `extra`
  // members; answers the host's last word on it.
  json::Value printUpload(int64_t tid, json::Value extra, const std::string& content) {
    json::Value start{{"t", "file-start"}, {"tid", tid}, {"name", "report.pdf"}, {"size", content.size()},
                      {"purpose", "print"}};
    for (auto& [key, value] : extra.items()) start[key] = value;
    say(start.dump());
    SHA256Streaming sha;
    sha.update(content);
    file(FileFrame::make(tid, FileFrame::Kind::data, content));
    file(FileFrame::make(tid, FileFrame::Kind::end, sha.finish()));
    dispatcher.runUntilIdle();
    auto all = sentToViewer();
    return all.empty() ? json::Value() : all.back();
  }

  TempFolder home;
  std::optional<std::string> savedHome, savedRuntime;
  std::shared_ptr<FakePasteboard> clip = std::make_shared<FakePasteboard>();
  std::vector<std::string> chats;
  std::function<void(const std::string&)> control, file;
};

}  // namespace

TEST_F(HostFeaturesTest, AGuestChatsButGetsNoAnswerToFileCommandsOrFrames) {
  letIn(true);
  say(R"({"t":"chat","text":"hi"})");
  say(R"({"t":"file-list","path":""})");
  say(R"({"t":"file-start","tid":1,"name":"x.txt","size":1})");
  file(FileFrame::make(1, FileFrame::Kind::data, "x"));
  say(R"({"t":"printers"})");
  say(R"({"t":"clip","text":"from the viewer"})");
  clip->copyLocally("copied here");
  dispatcher.advance(2 * ClipboardSync::pollInterval);
  host->sendChat("hello");
  host->sendChat(std::string(4001, 'x'));
  EXPECT_EQ(chats, std::vector<std::string>{"hi"});
  EXPECT_EQ(typesSentToViewer(), std::vector<std::string>{"chat"});
  EXPECT_TRUE(clip->written.empty());
  EXPECT_EQ(clip->reads, 0);
  EXPECT_FALSE(fs::exists(home.path() / "Downloads"));
}

TEST_F(HostFeaturesTest, AnOwnerBrowsesTheHomeFolderAndTheSessionsEndAbortsItsUpload) {
  letIn(false);
  say(R"({"t":"file-list","path":""})");
  auto listings = sentToViewer("files");
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_EQ(listings[0]["entries"][0]["name"], "Documents");

  say(R"({"t":"file-start","tid":4,"name":"half.txt","size":10})");
  EXPECT_EQ(sentToViewer("file-ready").size(), 1u);
  EXPECT_FALSE(fs::is_empty(home.path() / "Downloads" / "Pellora"));
  host->disconnectViewer();
  dispatcher.runUntilIdle();
  EXPECT_TRUE(fs::is_empty(home.path() / "Downloads" / "Pellora"));
  host->sendChat("after the end");
  EXPECT_TRUE(sentToViewer("chat").empty());
}

TEST_F(HostFeaturesTest, AnOwnersClipboardTravelsBothWaysWithoutEchoUntilTheSessionEnds) {
  clip->copyLocally("there before");
  letIn(false);
  dispatcher.advance(ClipboardSync::pollInterval);
  EXPECT_TRUE(sentToViewer("clip").empty()) << "what was there at the start stays";

  clip->copyLocally("copied here");
  dispatcher.advance(ClipboardSync::pollInterval);
  const std::vector<json::Value> one{{{"t", "clip"}, {"text", "copied here"}}};
  EXPECT_EQ(sentToViewer("clip"), one);

  say(R"({"t":"clip","text":"from the viewer"})");
  EXPECT_EQ(clip->written, std::vector<std::string>{"from the viewer"});
  dispatcher.advance(2 * ClipboardSync::pollInterval);
  EXPECT_EQ(sentToViewer("clip"), one) << "the viewer's text does not come back";

  host->disconnectViewer();
  dispatcher.runUntilIdle();
  clip->copyLocally("after the end");
  dispatcher.advance(2 * ClipboardSync::pollInterval);
  EXPECT_EQ(sentToViewer("clip"), one);
}

TEST_F(HostFeaturesTest, AnOwnersPrintUploadGoesToTheChosenPrinterAndIsDeletedWhateverTheOutcome) {
  runner->respond([](const ProcessRunner::Request& r) -> std::optional<std::string> {
    if (r.tool == PrintService::lpstatTool)
      return "printer First is idle.  enabled since Wed Dec 16 10:00:00 2026\n"
             "printer Second is idle.  enabled since Wed Dec 16 10:00:00 2026\n"
             "system default destination: First\n";
    if (r.tool == PrintService::lpTool && r.arguments.at(1) != "Broken") return "request id is First-1 (1 file(s))\n";
    return std::nullopt;
  });
  struct Case {
    json::Value extra;
    json::Value answer;     // without "tid"
    std::string copies;     // lp's -n; empty: lp not run
  } cases[] = {
      {{{"text", "Second"}, {"n", 3}}, {{"t", "print-ok"}, {"name", "Second"}}, "3"},
      {{{"n", 40}}, {{"t", "print-ok"}, {"name", "First"}}, "10"},
      {{{"n", 4294967297LL}}, {{"t", "print-ok"}, {"name", "First"}}, "10"},
      {{{"n", -3}}, {{"t", "print-ok"}, {"name", "First"}}, "1"},
      {{{"text", "Gone"}}, {{"t", "file-error"}, {"code", "no-such-printer"}}, ""},
  };
  letIn(false);
  int64_t tid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    const size_t before = runner->requests().size();
    json::Value want = c.answer;
    want["tid"] = ++tid;
    EXPECT_EQ(printUpload(tid, c.extra, "%PDF"), want);
    std::vector<std::string> copies;
    const auto requests = runner->requests();
    for (size_t i = before; i < requests.size(); ++i) {
      const auto& r = requests[i];
      if (r.tool != PrintService::lpTool) continue;
      ASSERT_EQ(r.arguments.size(), 8u);
      EXPECT_EQ(r.arguments.at(7), (inside(*host).features().printDirectory() / "report.pdf").string());
      copies.push_back(r.arguments.at(3));
    }
    EXPECT_EQ(copies, c.copies.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.copies});
    EXPECT_TRUE(fs::is_empty(inside(*host).features().printDirectory()));
  }

  // A failed print tool and a scheduler that lists nothing.
  runner->respond([](const ProcessRunner::Request& r) -> std::optional<std::string> {
    if (r.tool == PrintService::lpstatTool) return "printer Broken is idle.\n";
    return std::nullopt;
  });
  ++tid;
  EXPECT_EQ(printUpload(tid, json::Value::object(), "%PDF"),
            (json::Value{{"t", "file-error"}, {"tid", tid}, {"code", "print-failed"}}));
  runner->respond([](const ProcessRunner::Request&) { return std::optional<std::string>(""); });
  ++tid;
  EXPECT_EQ(printUpload(tid, json::Value::object(), "%PDF"),
            (json::Value{{"t", "file-error"}, {"tid", tid}, {"code", "no-printers"}}));
  EXPECT_TRUE(fs::is_empty(inside(*host).features().printDirectory()));
}
