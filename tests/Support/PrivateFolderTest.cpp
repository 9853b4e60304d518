#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "TestSupport/TempFolder.h"
#include "TessalyCore/Support/PrivateFolder.h"

using namespace tessaly;
namespace fs = std::filesystem;

TEST(PrivateFolder, MadeOrTightenedWhenOursRefusedWhenALinkOrAFile) {
  test::TempFolder t;
  EXPECT_TRUE(PrivateFolder::ensure(t / "run" / "new"));
  EXPECT_EQ(test::permissionBits(t / "run" / "new"), 0700u);

  fs::create_directory(t / "open");
  fs::permissions(t / "open", fs::perms::all);
  EXPECT_TRUE(PrivateFolder::ensure(t / "open"));
  EXPECT_EQ(test::permissionBits(t / "open"), 0700u);

  fs::create_directory(t / "target");
  fs::permissions(t / "target", fs::perms::all);
  fs::create_symlink(t / "target", t / "planted");
  EXPECT_FALSE(PrivateFolder::ensure(t / "planted"));
  EXPECT_EQ(test::permissionBits(t / "target"), 0777u);

  std::FILE* f = std::fopen((t / "file").c_str(), "w");
  std::fclose(f);
  EXPECT_FALSE(PrivateFolder::ensure(t / "file"));

  // Another user's folder at the name (only root can make one here).
  if (geteuid() == 0) {
    fs::create_directory(t / "theirs");
    ASSERT_EQ(chown((t / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(PrivateFolder::ensure(t / "theirs"));
  }
}

TEST(PrivateFolder, RuntimeFolderFollowsXdgRuntimeDir) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
  EXPECT_EQ(PrivateFolder::runtime("TessalyPrint"), fs::path("/run/user/1234/TessalyPrint"));
  setenv("XDG_RUNTIME_DIR", "relative", 1);
  EXPECT_EQ(PrivateFolder::runtime("TessalyPrint").filename(), "TessalyPrint");
  EXPECT_EQ(PrivateFolder::runtime("TessalyPrint").parent_path().filename(), ".cache");
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
}
