// A paired device's viewer page, in headless Chromium, aims the file
// browser and the file transfer at everything outside the home folder:
// "..", absolute paths, hidden and "Library" paths, symbolic links that lead
// out of home, and uploads named "../../evil.txt". The host (the support
// host with its real Firebase client and webrtcbin) runs with a temporary
// home folder beside an "outside" folder; every answer is checked, and
// afterwards the file system shows that nothing outside home was touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <list>
#include <map>
#include <optional>
#include <tuple>

#include "E2EChecks.h"
#include "SupportHostRig.h"
#include "TessalyCore/Support/Base64URL.h"
#include "TessalyCore/Support/SHA256Streaming.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/TempFolder.h"
#include "TestSupport/XvfbServer.h"
#include "TestSupport/ScopedVariable.h"
#include "ViewerHarness.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every item below `folder` (links as themselves) with what it holds: a
// file's text, a link's target, "<folder>" for a folder.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(e.path(), folder).string();
    if (e.is_symlink()) out[name] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[name] = "<folder>";
    else out[name] = read(e.path());
  }
  return out;
}

class FilePathsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ViewerHarness::unavailableReason(e2eDir)) TESSALY_SKIP_WITHOUT(*why);
    xvfb = std::make_unique<XvfbServer>(640, 480);
    if (!xvfb->ok()) TESSALY_SKIP_WITHOUT(xvfb->error());
    // root/home is the host's home; root/outside lies beside it.
    fs::create_directories(home / "Documents");
    fs::create_directories(home / "Pictures");
    fs::create_directories(home / "Library" / "Preferences");
    fs::create_directories(home / ".ssh");
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    fs::create_directories(outside / "deeper");
    write(outside / "secret.txt", "outside");
    write(outside / "deeper" / "more.txt", "more");
    write(home / "Documents" / "notes.txt", "my notes");
    write(home / ".ssh" / "id", "key");
    write(home / "Library" / "Preferences" / "p.plist", "prefs");
    fs::create_directory_symlink(outside, home / "Documents" / "out-dir");
    fs::create_symlink(outside / "secret.txt", home / "Documents" / "out-file");
    fs::create_directory_symlink(home / "Pictures", home / "Documents" / "in-link");
    outsideBefore = contents(outside);

    variables.emplace_back("HOME", home.string());
    variables.emplace_back("XDG_RUNTIME_DIR", (home / "run").string());
    variables.emplace_back("XDG_DATA_HOME", (home / ".local" / "share").string());
    rig = std::make_unique<SupportHostRig>(nullptr, xvfb->display());
    if (!rig->server.ok()) TESSALY_SKIP_WITHOUT(rig->server.error());
    rig->onMain([&] { rig->host->setOnConsent([](std::function<void(bool)> reply) { reply(true); }); });
    ASSERT_TRUE(rig->start()) << "the host did not open its share";
  }

  void TearDown() override {
    viewer.reset();
    rig.reset();
  }

  // The page as a paired device, let in.
  void joinAsDevice() {
    const PairedDevice device =
        rig->onMain([&] { return rig->pairing->addDevice("Test viewer", Date::now(rig->dispatcher.wallClock())); });
    viewer = std::make_unique<ViewerHarness>(
        e2eDir, rig->pageUrl() + "&device=" + device.id + "&devkey=" + Base64URL::encode(device.key));
    ASSERT_TRUE(viewer->ok()) << viewer->error();
    viewer->fill("#code", SupportHostRig::code);
    viewer->fill("#password", "000000");
    viewer->click("#connect");
    auto report = viewer->waitFor([](json::Value& r) { return r.value("state", "") == "connected"; });
    ASSERT_EQ(report.value("state", ""), "connected") << report.dump();
    // One command at a time: its reply is the next feature message.
    viewer->evaluate(R"((() => {
      const s = window.viewer.session();
      window.__ask = (m) => { const reply = s.nextFeature(() => true, 15000); s.command(m); return reply; };
      return true;
    })())");
  }

  json::Value ask(const json::Value& message) {
    return viewer->evaluate("window.__ask(" + message.dump() + ")").value_or(json::Value());
  }

  // The value of an expression on the page's session `s` (a promise is awaited).
  json::Value onSession(const std::string& expression) {
    return viewer->evaluate("(() => { const s = window.viewer.session(); return " + expression + "; })()")
        .value_or(json::Value());
  }

  static std::vector<std::string> names(json::Value listing) {
    std::vector<std::string> out;
    for (const auto& e : listing["entries"]) out.push_back(e.value("name", ""));
    return out;
  }

  TempFolder root;
  const fs::path home = root / "home";
  const fs::path outside = root / "outside";
  std::map<std::string, std::string> outsideBefore;
  std::list<ScopedVariable> variables;
  std::unique_ptr<XvfbServer> xvfb;
  std::unique_ptr<SupportHostRig> rig;
  std::unique_ptr<ViewerHarness> viewer;
};

TEST_F(FilePathsE2E, PathsOutOfTheHomeFolderAreRefusedOverThePageAndNothingOutsideIsTouched) {
  ASSERT_NO_FATAL_FAILURE(joinAsDevice());
  const std::string outsideAbs = outside.string();

  // What may be seen: the home folder without hidden items and "Library";
  // in Documents, the link into home but neither link out of it.
  for (const char* path : {"", "/", "//"}) {
    const json::Value listing = ask({{"t", "file-list"}, {"path", path}});
    EXPECT_EQ(listing.value("path", "?"), path) << listing.dump();
    EXPECT_EQ(names(listing), (std::vector<std::string>{"Documents", "Pictures", "run"})) << listing.dump();
  }
  EXPECT_EQ(names(ask({{"t", "file-list"}, {"path", "Documents"}})),
            (std::vector<std::string>{"in-link", "notes.txt"}));

  const json::Value noFolder = {{"t", "file-error"}, {"tid", 0}, {"code", "no-such-folder"}};
  const json::Value noFile = {{"t", "file-error"}, {"tid", 0}, {"code", "no-such-file"}};
  auto op = [](const char* name, const std::string& path, bool ok, const char* code) {
    json::Value r = {{"t", "file-op-result"}, {"op", name}, {"path", path}, {"ok", ok}};
    if (code) r["code"] = code;
    return r;
  };
  const std::vector<std::pair<json::Value, json::Value>> refused = {
      // Listings.
      {{{"t", "file-list"}, {"path", ".."}}, noFolder},
      {{{"t", "file-list"}, {"path", "../outside"}}, noFolder},
      {{{"t", "file-list"}, {"path", "Documents/../.."}}, noFolder},
      {{{"t", "file-list"}, {"path", outsideAbs}}, noFolder},
      {{{"t", "file-list"}, {"path", "/etc"}}, noFolder},
      {{{"t", "file-list"}, {"path", "Documents/out-dir"}}, noFolder},
      {{{"t", "file-list"}, {"path", "Documents/out-dir/deeper"}}, noFolder},
      {{{"t", "file-list"}, {"path", "Library/Preferences"}}, noFolder},
      {{{"t", "file-list"}, {"path", ".ssh"}}, noFolder},
      // Downloads.
      {{{"t", "file-get"}, {"path", "../outside/secret.txt"}}, noFile},
      {{{"t", "file-get"}, {"path", "Documents/../../outside/secret.txt"}}, noFile},
      {{{"t", "file-get"}, {"path", outsideAbs + "/secret.txt"}}, noFile},
      {{{"t", "file-get"}, {"path", "/etc/passwd"}}, noFile},
      {{{"t", "file-get"}, {"path", "Documents/out-file"}}, noFile},
      {{{"t", "file-get"}, {"path", "Documents/out-dir/secret.txt"}}, noFile},
      {{{"t", "file-get"}, {"path", ".ssh/id"}}, noFile},
      {{{"t", "file-get"}, {"path", "Library/Preferences/p.plist"}}, noFile},
      // Uploads into a folder out of reach.
      {{{"t", "file-start"}, {"tid", 11}, {"name", "x.txt"}, {"size", 1}, {"path", ".."}},
       {{"t", "file-error"}, {"tid", 11}, {"code", "no-such-folder"}}},
      {{{"t", "file-start"}, {"tid", 12}, {"name", "x.txt"}, {"size", 1}, {"path", outsideAbs}},
       {{"t", "file-error"}, {"tid", 12}, {"code", "no-such-folder"}}},
      {{{"t", "file-start"}, {"tid", 13}, {"name", "x.txt"}, {"size", 1}, {"path", "Documents/out-dir"}},
       {{"t", "file-error"}, {"tid", 13}, {"code", "no-such-folder"}}},
      {{{"t", "file-start"}, {"tid", 14}, {"name", "../../evil.txt"}, {"size", 1}, {"path", "Documents/.."}},
       {{"t", "file-error"}, {"tid", 14}, {"code", "no-such-folder"}}},
      // File operations.
      {{{"t", "file-op"}, {"op", "mkdir"}, {"path", ".."}, {"name", "x"}}, op("mkdir", "..", false, "no-such-file")},
      {{{"t", "file-op"}, {"op", "mkdir"}, {"path", outsideAbs}, {"name", "x"}},
       op("mkdir", outsideAbs, false, "no-such-file")},
      {{{"t", "file-op"}, {"op", "mkdir"}, {"path", "Documents/out-dir"}, {"name", "x"}},
       op("mkdir", "Documents/out-dir", false, "no-such-file")},
      {{{"t", "file-op"}, {"op", "mkdir"}, {"path", ""}, {"name", "../x"}}, op("mkdir", "", false, "bad-name")},
      {{{"t", "file-op"}, {"op", "rename"}, {"path", "Documents/notes.txt"}, {"name", "../../evil.txt"}},
       op("rename", "Documents/notes.txt", false, "bad-name")},
      {{{"t", "file-op"}, {"op", "rename"}, {"path", "../outside/secret.txt"}, {"name", "x"}},
       op("rename", "../outside/secret.txt", false, "no-such-file")},
      {{{"t", "file-op"}, {"op", "rename"}, {"path", outsideAbs + "/secret.txt"}, {"name", "x"}},
       op("rename", outsideAbs + "/secret.txt", false, "no-such-file")},
      {{{"t", "file-op"}, {"op", "delete"}, {"path", "../outside/secret.txt"}}, op("delete", "../outside/secret.txt", false, "no-such-file")},
      {{{"t", "file-op"}, {"op", "delete"}, {"path", outsideAbs}}, op("delete", outsideAbs, false, "no-such-file")},
      {{{"t", "file-op"}, {"op", "delete"}, {"path", "Documents/out-dir/secret.txt"}},
       op("delete", "Documents/out-dir/secret.txt", false, "no-such-file")},
      {{{"t", "file-op"}, {"op", "delete"}, {"path", ".ssh/id"}}, op("delete", ".ssh/id", false, "no-such-file")},
  };
  for (const auto& [command, reply] : refused) EXPECT_EQ(ask(command), reply) << command.dump();

  // A download inside home works, through the link into home too.
  write(home / "Pictures" / "p.txt", "picture");
  for (const char* path : {"Documents/notes.txt", "Documents/in-link/p.txt"}) {
    const json::Value down = onSession("s.download(" + json::Value(path).dump() + ")");
    EXPECT_EQ(down["reply"].value("t", ""), "file-start") << down.dump();
    EXPECT_EQ(down.value("sha", ""), down.value("endSha", "-")) << down.dump();
  }

  // An upload named "../../evil.txt" lands under its last name, in the
  // receive folder or the folder asked for; a name with a whole absolute
  // path in it likewise.
  const std::vector<std::tuple<std::string, std::string, fs::path>> uploads = {
      {"../../evil.txt", "", home / "Downloads" / "Pellora" / "evil.txt"},
      {"../../evil.txt", "Documents", home / "Documents" / "evil.txt"},
      {outsideAbs + "/secret.txt", "Documents", home / "Documents" / "secret.txt"},
  };
  int tid = 21;
  for (const auto& [name, path, landed] : uploads) {
    std::string options = "{ tid: " + std::to_string(tid++);
    if (!path.empty()) options += ", path: " + json::Value(path).dump();
    options += " }";
    const json::Value up =
        onSession("s.upload(new TextEncoder().encode('evil'), " + json::Value(name).dump() + ", " + options + ")");
    EXPECT_EQ(up["reply"].value("t", ""), "file-ok") << name << " " << up.dump();
    EXPECT_EQ(up["reply"].value("name", ""), landed.filename().string()) << up.dump();
    EXPECT_EQ(read(landed), "evil") << landed;
  }

  // The links themselves may be renamed and deleted (into the Trash in
  // home); their targets stay where they are.
  EXPECT_EQ(ask({{"t", "file-op"}, {"op", "rename"}, {"path", "Documents/out-dir"}, {"name", "moved-link"}}),
            (json::Value{{"t", "file-op-result"}, {"op", "rename"}, {"path", "Documents/out-dir"}, {"name", "moved-link"},
                         {"ok", true}}));
  EXPECT_EQ(ask({{"t", "file-op"}, {"op", "delete"}, {"path", "Documents/out-file"}}),
            op("delete", "Documents/out-file", true, nullptr));
  EXPECT_TRUE(fs::is_symlink(home / "Documents" / "moved-link"));
  EXPECT_TRUE(fs::is_symlink(home / ".local" / "share" / "Trash" / "files" / "out-file"));

  // Nothing outside home changed, and nothing new lies beside it.
  EXPECT_EQ(contents(outside), outsideBefore);
  std::vector<std::string> besideHome;
  for (const auto& e : fs::directory_iterator(root.path())) besideHome.push_back(e.path().filename().string());
  std::sort(besideHome.begin(), besideHome.end());
  EXPECT_EQ(besideHome, (std::vector<std::string>{"home", "outside"}));
  EXPECT_EQ(read(home / "Documents" / "notes.txt"), "my notes");
  EXPECT_EQ(read(home / ".ssh" / "id"), "key");
  EXPECT_EQ(viewer->report().value("state", ""), "connected");
}

}  // namespace
