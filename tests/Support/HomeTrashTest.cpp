#include <gtest/gtest.h>

#include <fstream>

#include "TestSupport/TempFolder.h"
#include "TessalyCore/Support/HomeTrash.h"

using namespace tessaly;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(HomeTrash, ItemsMoveIntoFilesWithARecordAndTakeFreeNames) {
  test::TempFolder t;
  fs::create_directories(t / "home" / "docs");
  std::ofstream(t / "home" / "docs" / "a b%.txt") << "one";
  fs::create_directory(t / "home" / "other");
  std::ofstream(t / "home" / "other" / "a b%.txt") << "two";
  std::ofstream(t / "home" / "target") << "kept";
  fs::create_symlink(t / "home" / "target", t / "home" / "link");
  HomeTrash trash(t / "data" / "Trash");

  ASSERT_TRUE(trash.moveToTrash(t / "home" / "docs" / "a b%.txt"));
  ASSERT_TRUE(trash.moveToTrash(t / "home" / "other" / "a b%.txt"));
  ASSERT_TRUE(trash.moveToTrash(t / "home" / "link"));

  EXPECT_EQ(read(t / "data/Trash/files/a b%.txt"), "one");
  EXPECT_EQ(read(t / "data/Trash/files/a b%.txt.2"), "two");
  const std::string record = read(t / "data/Trash/info/a b%.txt.2.trashinfo");
  EXPECT_EQ(record.rfind("[Trash Info]\nPath=" + (t / "home/other").string() + "/a%20b%25.txt\nDeletionDate=", 0), 0u)
      << record;
  EXPECT_TRUE(fs::exists(t / "data/Trash/info/a b%.txt.trashinfo"));
  // The link went, not its target.
  EXPECT_TRUE(fs::is_symlink(t / "data/Trash/files/link"));
  EXPECT_EQ(read(t / "home" / "target"), "kept");
  EXPECT_EQ(test::permissionBits(t / "data/Trash"), 0700u);
  EXPECT_EQ(test::permissionBits(t / "data/Trash/files"), 0700u);

  // Nothing there, or a Trash that is a link: nothing moves, no record.
  EXPECT_FALSE(trash.moveToTrash(t / "home" / "missing"));
  fs::create_directory(t / "elsewhere");
  fs::create_symlink(t / "elsewhere", t / "linked-trash");
  std::ofstream(t / "home" / "c.txt") << "c";
  EXPECT_FALSE(HomeTrash(t / "linked-trash").moveToTrash(t / "home" / "c.txt"));
  EXPECT_TRUE(fs::exists(t / "home" / "c.txt"));
  EXPECT_TRUE(fs::is_empty(t / "elsewhere"));
  EXPECT_FALSE(fs::exists(t / "data/Trash/info/missing.trashinfo"));
}
