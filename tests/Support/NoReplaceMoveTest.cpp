#include <gtest/gtest.h>

#include <fstream>

#include "TestSupport/TempFolder.h"
#include "TessalyCore/Support/NoReplaceMove.h"

using namespace tessaly;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Each way of moving (renameat2, and the two fallbacks of file systems
// without its flag) over the same situations.
TEST(NoReplaceMove, NeverReplacesWhatIsThereAndMovesLinksAsThemselves) {
  using Result = NoReplaceMove::Result;
  using Mover = Result (*)(const fs::path&, const fs::path&);
  struct Way {
    const char* name;
    Mover move;
  };
  const Way ways[] = {{"renameat2", &NoReplaceMove::move},
                      {"link", &NoReplaceMove::moveByLink},
                      {"placeholder", &NoReplaceMove::moveByPlaceholder}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    test::TempFolder t;
    const bool folders = std::string(way.name) == "placeholder";
    auto makeItem = [&](const fs::path& p, const std::string& text) {
      if (folders) {
        fs::create_directory(p);
        write(p / "inside", text);
      } else {
        write(p, text);
      }
    };
    auto content = [&](const fs::path& p) { return folders ? read(p / "inside") : read(p); };

    // A free name.
    makeItem(t / "a", "A");
    EXPECT_EQ(way.move(t / "a", t / "b"), Result::moved);
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / "a")));
    EXPECT_EQ(content(t / "b"), "A");

    // A taken name: both stay as they were.
    makeItem(t / "c", "C");
    EXPECT_EQ(way.move(t / "b", t / "c"), Result::taken);
    EXPECT_EQ(content(t / "b"), "A");
    EXPECT_EQ(content(t / "c"), "C");

    // A dangling link counts as taken and stays.
    fs::create_symlink(t / "nowhere", t / "dangling");
    EXPECT_EQ(way.move(t / "b", t / "dangling"), Result::taken);
    EXPECT_TRUE(fs::is_symlink(t / "dangling"));
    EXPECT_EQ(fs::read_symlink(t / "dangling"), t / "nowhere");

    // No source.
    EXPECT_EQ(way.move(t / "missing", t / "free"), Result::failed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / "free")));
  }

  // A link moves as itself, its target untouched.
  test::TempFolder t;
  write(t / "target", "T");
  fs::create_symlink(t / "target", t / "link");
  for (auto move : {&NoReplaceMove::move, &NoReplaceMove::moveByLink}) {
    ASSERT_EQ(move(t / "link", t / "moved"), NoReplaceMove::Result::moved);
    EXPECT_TRUE(fs::is_symlink(t / "moved"));
    EXPECT_EQ(read(t / "target"), "T");
    fs::rename(t / "moved", t / "link");
  }
}
