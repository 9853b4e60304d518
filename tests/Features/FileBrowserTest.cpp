#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "TestSupport/TempFolder.h"
#include "TessalyCore/Features/FileBrowser.h"
#include "TessalyCore/Support/HomeTrash.h"

using namespace tessaly;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Every item under a folder (links as themselves) with what it holds (the
// size of a large file) or points to.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else if (it->file_size() > 4096) {
      out[rel] = std::to_string(it->file_size()) + " bytes";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

std::vector<std::string> names(const FileBrowser::Listing& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing.entries) out.push_back(e.name);
  return out;
}

// A home folder with the hard cases, and a folder beside it that must
// never change.
class FileBrowserTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home / "Documents" / "Reports");
    fs::create_directories(home / "Documents" / ".git");
    fs::create_directories(home / "Desktop");
    fs::create_directories(home / "Library" / "Preferences");
    fs::create_directories(home / ".ssh");
    fs::create_directories(outside);
    write(outside / "secret.txt", "secret");
    write(home / "Documents" / "Notes.txt", "upper");
    write(home / "Documents" / "notes.txt", "lower");
    write(home / "Library" / "Preferences" / "p.plist", "pref");
    write(home / ".ssh" / "id", "key");
    fs::create_symlink(outside, home / "Documents" / "out");
    fs::create_symlink(outside / "secret.txt", home / "Documents" / "secret-link.txt");
    fs::create_symlink(home / "Desktop", home / "Documents" / "desk");
    fs::create_symlink(home / "Library", home / "lib");
    fs::create_symlink(home / ".ssh", home / "keys");
    fs::create_symlink(home, home / "self");
    fs::create_symlink(home / "nowhere", home / "a.txt");
    // One byte above the download limit, without using the disk.
    std::ofstream(home / "big.bin").close();
    fs::resize_file(home / "big.bin", FileBrowser::maxDownloadBytes + 1);
    before = snapshot(outside);
  }
  void TearDown() override { EXPECT_EQ(snapshot(outside), before) << "something outside home changed"; }

  test::TempFolder t;
  const fs::path home = t / "home";
  const fs::path outside = t / "outside";
  std::map<std::string, std::string> before;
};

}  // namespace

TEST_F(FileBrowserTest, LookupsStayInsideHomeAndAwayFromHiddenItemsAndLibrary) {
  FileBrowser b(home);
  struct Case {
    std::string path;
    std::optional<std::string> resolved;  // relative to home; "" is home
    bool folder;
  };
  const Case cases[] = {
      {"", "", true},
      {"/", "", true},
      {"//", "", true},
      {"Documents//Reports/", "Documents/Reports", true},
      {"Documents/desk", "Desktop", true},  // a link to a folder inside home
      {"self", "", true},
      {"Library", std::nullopt, false},
      {"Library/Preferences", std::nullopt, false},
      {"lib", std::nullopt, false},  // a link into Library
      {"self/Library", std::nullopt, false},
      {".ssh", std::nullopt, false},
      {"keys", std::nullopt, false},  // a link to a hidden folder
      {"Documents/.git", std::nullopt, false},
      {"Documents/../Desktop", std::nullopt, false},
      {"./Documents", std::nullopt, false},
      {"Documents/out", std::nullopt, false},
      {"Documents/out/secret.txt", std::nullopt, false},
      {"Documents/secret-link.txt", std::nullopt, false},
      {std::string("Docu\0ments", 10), std::nullopt, false},
      {"Docu\xffments", std::nullopt, false},
      {"Documents/Notes.txt", "Documents/Notes.txt", false},
      {"Documents/missing", "Documents/missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = b.resolve(c.path);
    if (!c.resolved) {
      EXPECT_FALSE(resolved);
      EXPECT_FALSE(b.list(c.path));
      EXPECT_FALSE(b.file(c.path));
      continue;
    }
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, c.resolved->empty() ? b.home() : b.home() / *c.resolved);
    EXPECT_EQ(b.folder(c.path).has_value(), c.folder);
    EXPECT_EQ(b.list(c.path).has_value(), c.folder);
  }

  // The home listing leaves out hidden names, Library, links out of home,
  // into Library or to hidden folders, and dangling links.
  auto top = b.list("/");
  ASSERT_TRUE(top);
  EXPECT_EQ(names(*top), (std::vector<std::string>{"big.bin", "Desktop", "Documents", "self"}));
  auto docs = b.list("Documents");
  ASSERT_TRUE(docs);
  EXPECT_EQ(names(*docs), (std::vector<std::string>{"desk", "Notes.txt", "notes.txt", "Reports"}));
  EXPECT_TRUE(docs->entries[0].dir);
  EXPECT_FALSE(docs->entries[1].dir);
  EXPECT_EQ(docs->entries[1].size, 5);
  EXPECT_GT(docs->entries[1].modified, 1.5e12);

  // Files: regular, inside, at most the limit.
  EXPECT_EQ(b.file("Documents/Notes.txt")->size, 5);
  EXPECT_FALSE(b.file("big.bin"));
  EXPECT_FALSE(b.file(""));
  EXPECT_FALSE(b.file("Documents"));
  EXPECT_FALSE(b.file("a.txt"));
}

TEST_F(FileBrowserTest, ListingsComeInFileManagerOrderAndStopAt500) {
  FileBrowser b(home);
  fs::create_directory(home / "order");
  for (const char* n : {"file 10", "File 9", "b", "A", "file 1", "_x"}) write(home / "order" / n, "");
  EXPECT_EQ(names(*b.list("order")), (std::vector<std::string>{"_x", "A", "b", "file 1", "File 9", "file 10"}));

  fs::create_directory(home / "many");
  for (int i = 0; i < 600; ++i) write(home / "many" / ("n" + std::to_string(i)), "");
  auto many = b.list("many");
  ASSERT_EQ(many->entries.size(), 500u);
  EXPECT_TRUE(many->more);
  EXPECT_EQ(many->entries[0].name, "n0");
  EXPECT_EQ(many->entries[499].name, "n499");

  fs::create_directory(home / "exact");
  for (int i = 0; i < 500; ++i) write(home / "exact" / ("n" + std::to_string(i)), "");
  EXPECT_FALSE(b.list("exact")->more);
  write(home / "exact" / ".hidden", "");
  EXPECT_TRUE(b.list("exact")->more);
  EXPECT_EQ(b.list("exact")->entries.size(), 500u);
}

TEST_F(FileBrowserTest, OperationsGiveTheirCodesAndChangeNothingWhenRefused) {
  FileBrowser b(home);
  HomeTrash trash(t / "Trash");
  auto toTrash = [&](const fs::path& item) { return trash.moveToTrash(item); };
  struct Case {
    std::string op, path, name;
    std::variant<std::string, FileOpFailure> result;  // the new relative path, or the failure
  };
  const Case cases[] = {
      {"mkdir", "Documents", "Reports", FileOpFailure::exists},
      {"mkdir", "", "Library", FileOpFailure::refused},
      {"mkdir", "self", "Library", FileOpFailure::refused},
      {"mkdir", "Documents", "a/b", FileOpFailure::badName},
      {"mkdir", "Documents", ".git2", FileOpFailure::badName},
      {"mkdir", "Documents", "", FileOpFailure::badName},
      {"mkdir", "Documents", "bad\xff", FileOpFailure::badName},
      {"mkdir", "Missing", "New", FileOpFailure::noSuchFile},
      {"mkdir", "Documents/out", "New", FileOpFailure::noSuchFile},
      {"mkdir", "", "a.txt", FileOpFailure::exists},  // the dangling link
      {"mkdir", "Documents", "Drafts", std::string("Documents/Drafts")},
      {"mkdir", "", "Music", std::string("Music")},
      {"rename", "Documents/Notes.txt", "notes.txt", FileOpFailure::exists},  // another file, not only case
      {"rename", "Documents/Notes.txt", ".notes", FileOpFailure::badName},
      {"rename", "Documents/Notes.txt", "Notes.txt", std::string("Documents/Notes.txt")},
      {"rename", "/Documents//Notes.txt", "Notes.txt", std::string("/Documents//Notes.txt")},
      {"rename", "Documents/Notes.txt", "Reports", FileOpFailure::exists},
      {"rename", "Documents/Notes.txt", "a.txt", std::string("Documents/a.txt")},
      {"rename", "a.txt", "b.txt", std::string("b.txt")},  // a dangling link moves as itself
      {"rename", "Desktop", "Library", FileOpFailure::refused},
      {"rename", "Library", "Lib2", FileOpFailure::noSuchFile},
      {"rename", "self/Library", "Lib2", FileOpFailure::noSuchFile},
      {"rename", "Documents/out/secret.txt", "x.txt", FileOpFailure::noSuchFile},
      {"rename", ".ssh", "ssh", FileOpFailure::noSuchFile},
      {"rename", "Documents/missing", "x", FileOpFailure::noSuchFile},
      {"delete", "Documents/out", "", std::string()},  // the link goes, not what it points to
      {"delete", "Documents/secret-link.txt", "", std::string()},
      {"delete", "Library", "", FileOpFailure::noSuchFile},
      {"delete", "", "", FileOpFailure::noSuchFile},
      {"delete", "Documents/.git", "", FileOpFailure::noSuchFile},
      {"delete", "Documents/notes.txt", "", std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.path + " " + c.name);
    const auto homeBefore = snapshot(home);
    std::variant<std::string, FileOpFailure> got;
    if (c.op == "mkdir") {
      auto r = b.makeFolder(c.path, c.name);
      got = r ? std::variant<std::string, FileOpFailure>(*r) : r.error();
    } else if (c.op == "rename") {
      auto r = b.rename(c.path, c.name);
      got = r ? std::variant<std::string, FileOpFailure>(*r) : r.error();
    } else {
      auto r = b.trash(c.path, toTrash);
      got = r ? std::variant<std::string, FileOpFailure>(std::string()) : r.error();
    }
    EXPECT_EQ(got, c.result);
    if (std::holds_alternative<FileOpFailure>(c.result)) {
      EXPECT_EQ(snapshot(home), homeBefore);
    }
  }
  EXPECT_TRUE(fs::is_directory(home / "Documents" / "Drafts"));
  EXPECT_TRUE(fs::is_directory(home / "Music"));
  EXPECT_EQ(fs::read_symlink(home / "b.txt"), home / "nowhere");
  std::ifstream in(home / "Documents" / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "upper");
  EXPECT_TRUE(fs::is_symlink(t / "Trash" / "files" / "out"));
  EXPECT_TRUE(fs::exists(t / "Trash" / "files" / "notes.txt"));
  EXPECT_FALSE(fs::exists(home / "Documents" / "notes.txt"));

  // A trash that refuses: unwritable, the item stays.
  auto refused = b.trash("Documents/a.txt", [](const fs::path&) { return false; });
  EXPECT_EQ(refused.error(), FileOpFailure::unwritable);
  EXPECT_TRUE(fs::exists(home / "Documents" / "a.txt"));
}

TEST_F(FileBrowserTest, AChangeOfLetterCaseAloneRenames) {
  FileBrowser b(home);
  write(home / "Desktop" / "Report.txt", "r");
  auto r = b.rename("Desktop/Report.txt", "report.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Desktop/report.txt");
  EXPECT_FALSE(fs::exists(home / "Desktop" / "Report.txt"));
  EXPECT_TRUE(fs::exists(home / "Desktop" / "report.txt"));
}
