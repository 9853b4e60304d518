// Chat and files as the host hands them to its session features: what a
// guest and an owner may use, the chat both ways, and the session's end.
#include <cstdlib>
#include <fstream>

#include "HostController/SignedInFixture.h"
#include "TessalyCore/Features/FileFrame.h"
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
    fs::create_directories(home.path() / "Documents");
    std::ofstream(home.path() / "Documents" / "a.txt") << "a";
    setenv("HOME", home.path().c_str(), 1);
    makeHost();
    host->setOnChat([this](const std::string& text) { chats.push_back(text); });
  }
  void TearDown() override {
    if (savedHome) setenv("HOME", savedHome->c_str(), 1); else unsetenv("HOME");
  }

  void letIn(bool guest) {
    signIn(guest);
    host->hooks().beginFeatures(host->viewer().peer, !guest);
    control = host->hooks().makeControlHandler(generation());
    file = host->hooks().makeFileHandler(generation());
  }
  void say(const std::string& json) {
    control(json);
    dispatcher.runUntilIdle();
  }

  TempFolder home;
  std::optional<std::string> savedHome;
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
  host->sendChat("hello");
  host->sendChat(std::string(4001, 'x'));
  EXPECT_EQ(chats, std::vector<std::string>{"hi"});
  EXPECT_EQ(typesSentToViewer(), std::vector<std::string>{"chat"});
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
