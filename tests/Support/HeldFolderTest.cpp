#include <gtest/gtest.h>

#include <fstream>

#include "TestSupport/TempFolder.h"
#include "TessalyCore/Support/HeldFolder.h"

using namespace tessaly;
namespace fs = std::filesystem;

TEST(HeldFolder, ItemsAreMadeInTheFolderWhereverItWentMeanwhile) {
  test::TempFolder t;
  fs::create_directory(t / "a");
  auto folder = HeldFolder::open(t / "a");
  ASSERT_TRUE(folder);
  ASSERT_TRUE(folder->createFile("part"));
  fs::create_directory(t / "elsewhere");
  fs::rename(t / "a", t / "elsewhere" / "b");
  fs::create_directory(t / "a");  // a new folder at the old name is not it

  EXPECT_EQ(folder->path(), fs::canonical(t / "elsewhere" / "b"));
  EXPECT_TRUE(folder->has("part"));
  EXPECT_FALSE(folder->has("missing"));
  ASSERT_TRUE(folder->createFile("other"));
  EXPECT_EQ(folder->move("part", "other"), NoReplaceMove::Result::taken);
  EXPECT_EQ(folder->move("part", "final"), NoReplaceMove::Result::moved);
  EXPECT_TRUE(folder->remove("other"));
  EXPECT_FALSE(folder->remove("other"));
  EXPECT_TRUE(fs::exists(t / "elsewhere" / "b" / "final"));
  EXPECT_TRUE(fs::is_empty(t / "a"));
}

TEST(HeldFolder, ItsPathKeepsTheLinksItWasOpenedThrough) {
  test::TempFolder t;
  fs::create_directory(t / "real");
  fs::create_directory_symlink(t / "real", t / "link");
  auto folder = HeldFolder::open(t / "link");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->path(), t / "link");

  // Deleted: only the old path is left to name it.
  fs::remove(t / "link");
  fs::remove(t / "real");
  EXPECT_EQ(folder->path(), t / "link");
  EXPECT_FALSE(folder->createFile("x"));

  std::ofstream(t / "file") << "x";
  EXPECT_FALSE(HeldFolder::open(t / "file"));
  EXPECT_FALSE(HeldFolder::open(t / "missing"));
}
