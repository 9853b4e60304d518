#include <gtest/gtest.h>

#include <fstream>

#include "TestSupport/TempFolder.h"
#include "TessalyCore/Features/FileReceiver.h"
#include "TessalyCore/Support/SHA256Streaming.h"

using namespace tessaly;
namespace fs = std::filesystem;

namespace {

std::string sha(std::string_view bytes) {
  SHA256Streaming h;
  h.update(bytes);
  return h.finish();
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The names in a folder, hidden ones included.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

using Failure = FileReceiver::Failure;

}  // namespace

TEST(FileReceiver, SizesAndHashesDecideWhatIsStored) {
  struct Case {
    const char* what;
    int64_t announced;
    std::vector<std::string> frames;
    std::optional<std::string> sha;  // none: the hash of what was sent
    std::optional<Failure> beginFails, appendFails, finishFails;
  };
  const Case cases[] = {
      {"the largest size", FileReceiver::maxBytes, {}, {}, {}, {}, Failure::damaged},
      {"one byte more", FileReceiver::maxBytes + 1, {}, {}, Failure::tooLarge, {}, {}},
      {"a negative size", -1, {}, {}, Failure::badSize, {}, {}},
      {"an empty file", 0, {}, {}, {}, {}, {}},
      {"two frames, upper-case hash", 10, {"01234", "56789"}, upper(sha("0123456789")), {}, {}, {}},
      {"more than announced", 10, {"0123456789", "x"}, {}, {}, Failure::badSize, {}},
      {"fewer than announced", 10, {"01234"}, {}, {}, {}, Failure::damaged},
      {"another file's hash", 3, {"abc"}, sha("abd"), {}, {}, Failure::damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempFolder t;
    FileReceiver r(t / "Downloads" / "Pellora");
    auto begun = r.begin(5, "in.txt", c.announced, std::nullopt);
    if (c.beginFails) {
      ASSERT_FALSE(begun);
      EXPECT_EQ(begun.error(), *c.beginFails);
      EXPECT_FALSE(r.isBusy());
      continue;
    }
    ASSERT_TRUE(begun);
    const fs::path folder = t / "Downloads" / "Pellora";
    ASSERT_EQ(names(folder).size(), 1u);
    EXPECT_EQ(names(folder)[0].rfind(".part-", 0), 0u);
    EXPECT_EQ(names(folder)[0].size(), 6u + 36u);
    EXPECT_EQ(test::permissionBits(folder / names(folder)[0]), 0600u);
    std::string sent;
    bool aborted = false;
    for (const auto& f : c.frames) {
      auto appended = r.append(5, f);
      if (!appended) {
        EXPECT_EQ(appended.error(), c.appendFails);
        aborted = true;
        break;
      }
      sent += f;
    }
    if (aborted) {
      EXPECT_TRUE(names(folder).empty()) << "the part file stays";
      auto late = r.finish(5, sha(sent));
      ASSERT_FALSE(late);
      EXPECT_EQ(late.error(), Failure::notStarted);
      continue;
    }
    auto finished = r.finish(5, c.sha.value_or(sha(sent)));
    EXPECT_FALSE(r.isBusy());
    if (c.finishFails) {
      ASSERT_FALSE(finished);
      EXPECT_EQ(finished.error(), *c.finishFails);
      EXPECT_TRUE(names(folder).empty());
    } else {
      ASSERT_TRUE(finished);
      EXPECT_EQ(*finished, folder / "in.txt");
      EXPECT_EQ(read(*finished), sent);
      EXPECT_EQ(test::permissionBits(*finished), 0600u);
      EXPECT_EQ(names(folder), std::vector<std::string>{"in.txt"});
    }
  }
}

TEST(FileReceiver, TransferIdsMustMatchAndOneUploadAtATime) {
  test::TempFolder t;
  FileReceiver r(t.path());
  EXPECT_EQ(r.append(1, "x").error(), Failure::notStarted);
  EXPECT_EQ(r.finish(1, sha("")).error(), Failure::notStarted);
  // An announced id no frame can carry.
  const int64_t wide = (int64_t{1} << 32) + 1;
  ASSERT_TRUE(r.begin(wide, "w.txt", 1, std::nullopt));
  EXPECT_EQ(r.append(1, "x").error(), Failure::notStarted);
  EXPECT_EQ(r.finish(1, sha("x")).error(), Failure::notStarted);
  EXPECT_EQ(r.begin(2, "other.txt", 1, std::nullopt).error(), Failure::busy);
  EXPECT_TRUE(r.isBusy());
  r.abort();
  EXPECT_TRUE(names(t.path()).empty());

  ASSERT_TRUE(r.begin(3, "a.txt", 2, std::nullopt));
  EXPECT_EQ(r.append(4, "zz").error(), Failure::notStarted);
  ASSERT_TRUE(r.append(3, "ab"));
  EXPECT_EQ(read(*r.finish(3, sha("ab"))), "ab");
}

TEST(FileReceiver, FinalNamesNeverReplaceAnything) {
  test::TempFolder t;
  FileReceiver r(t.path());
  auto upload = [&](const std::string& name, const std::string& bytes,
                    const std::function<void()>& beforeEnd = nullptr) -> Expected<fs::path, Failure> {
    EXPECT_TRUE(r.begin(9, name, static_cast<int64_t>(bytes.size()), std::nullopt));
    EXPECT_TRUE(r.append(9, bytes));
    if (beforeEnd) beforeEnd();
    return r.finish(9, sha(bytes));
  };
  EXPECT_EQ(*upload("photo.jpg", "1"), t / "photo.jpg");
  EXPECT_EQ(*upload("photo.jpg", "2"), t / "photo (2).jpg");

  // A dangling link at the name stays as it is.
  fs::create_symlink(t / "nowhere", t / "a.txt");
  EXPECT_EQ(*upload("a.txt", "new"), t / "a (2).txt");
  EXPECT_TRUE(fs::is_symlink(t / "a.txt"));
  EXPECT_FALSE(fs::exists(t / "nowhere"));

  // Someone places a file at the chosen name just before the move: the
  // upload takes the next free name.
  int moves = 0;
  r.setBeforeMove([&](const fs::path& chosen) {
    if (moves++ == 0) std::ofstream(chosen) << "theirs";
  });
  auto placed = upload("race.txt", "mine");
  r.setBeforeMove(nullptr);
  EXPECT_EQ(moves, 2);
  EXPECT_EQ(*placed, t / "race (2).txt");
  EXPECT_EQ(read(t / "race.txt"), "theirs");
  EXPECT_EQ(read(t / "race (2).txt"), "mine");

  // Into a given folder; a name that is a path is cut to its last part.
  fs::create_directory(t / "sub");
  ASSERT_TRUE(r.begin(1, "../../x/evil.sh", 0, t / "sub"));
  EXPECT_EQ(*r.finish(1, sha("")), t / "sub" / "evil.sh");
}

TEST(FileReceiver, AFolderThatCannotBeMadeIsUnwritable) {
  test::TempFolder t;
  std::ofstream(t / "file") << "x";
  FileReceiver r(t / "file" / "inside");
  EXPECT_EQ(r.begin(1, "a", 1, std::nullopt).error(), Failure::unwritable);
  EXPECT_FALSE(r.isBusy());
}

TEST(FileReceiver, AnUploadStaysWithItsFolderWhenTheFolderIsRenamed) {
  struct Case {
    const char* what;
    std::string sent;                // the bytes sent before the rename
    std::optional<std::string> sha;  // none: abort instead of an end frame
    std::vector<std::string> left;   // what the renamed folder holds afterwards
  };
  const Case cases[] = {
      {"a verified upload lands under the folder's new name", "abc", sha("abc"), {"in.txt", "old.txt"}},
      {"a damaged upload leaves nothing", "abc", sha("abd"), {"old.txt"}},
      {"an aborted upload leaves nothing", "ab", std::nullopt, {"old.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempFolder t;
    fs::create_directories(t / "Documents" / "Reports");
    std::ofstream(t / "Documents" / "Reports" / "old.txt") << "old";
    FileReceiver r(t / "unused");
    ASSERT_TRUE(r.begin(4, "in.txt", 3, t / "Documents" / "Reports"));
    ASSERT_TRUE(r.append(4, c.sent));
    // Renamed, and moved to another folder, while the upload runs.
    fs::create_directory(t / "Archive");
    fs::rename(t / "Documents" / "Reports", t / "Archive" / "Reports 2023");
    const fs::path now = t / "Archive" / "Reports 2023";
    if (c.sha) {
      auto finished = r.finish(4, *c.sha);
      if (c.sha == sha(c.sent)) {
        ASSERT_TRUE(finished);
        EXPECT_EQ(*finished, fs::canonical(now) / "in.txt");
        EXPECT_EQ(read(now / "in.txt"), "abc");
      } else {
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error(), Failure::damaged);
      }
    } else {
      r.abort();
    }
    EXPECT_FALSE(r.isBusy());
    EXPECT_EQ(names(now), c.left);
    EXPECT_FALSE(fs::exists(t / "Documents" / "Reports")) << "nothing is made at the old place";
  }
}

TEST(FileReceiver, ReservedNamesAreTreatedAsTaken) {
  test::TempFolder t;
  FileReceiver r(t.path());
  ASSERT_TRUE(r.begin(1, "Library", 1, std::nullopt, {"Library", "Library (2)"}));
  ASSERT_TRUE(r.append(1, "x"));
  EXPECT_EQ(*r.finish(1, sha("x")), t / "Library (3)");
  // Reserved for that upload only.
  ASSERT_TRUE(r.begin(2, "Library", 1, std::nullopt));
  ASSERT_TRUE(r.append(2, "y"));
  EXPECT_EQ(*r.finish(2, sha("y")), t / "Library");
}
