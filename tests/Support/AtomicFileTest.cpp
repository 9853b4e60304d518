#include <gtest/gtest.h>

#include "TessalyCore/Support/AtomicFile.h"
#include "TestSupport/TempFolder.h"

using namespace tessaly;
namespace fs = std::filesystem;


TEST(AtomicFile, ReplacesWholeFilesPrivately) {
  test::TempFolder tmp;
  const auto file = tmp / "f";
  AtomicFile::write(file, "first");
  fs::permissions(file, fs::perms::all);
  AtomicFile::write(file, "second");
  EXPECT_EQ(AtomicFile::read(file), "second");
  EXPECT_EQ(test::permissionBits(file), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(AtomicFile::read(tmp / "missing"), std::nullopt);
}

TEST(AtomicFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  test::TempFolder tmp;
  EXPECT_THROW(AtomicFile::write(tmp / "no-such-folder" / "f", "x"), fs::filesystem_error);
  fs::create_directory(tmp / "target");  // a folder cannot be replaced by a file
  EXPECT_THROW(AtomicFile::write(tmp / "target", "x"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(tmp / "target"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, MakeFolderCreatesMissingParentsAt0700AndLeavesOthers) {
  test::TempFolder tmp;
  fs::create_directory(tmp / "open");
  fs::permissions(tmp / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  AtomicFile::makeFolder(tmp / "open" / "x" / "y");
  EXPECT_EQ(test::permissionBits(tmp / "open"), 0750u);
  EXPECT_EQ(test::permissionBits(tmp / "open" / "x"), 0700u);
  EXPECT_EQ(test::permissionBits(tmp / "open" / "x" / "y"), 0700u);
  AtomicFile::makeFolder(tmp / "open" / "x" / "y");  // exists: fine
  AtomicFile::write(tmp / "file", "x");
  EXPECT_THROW(AtomicFile::makeFolder(tmp / "file" / "sub"), fs::filesystem_error);
}
