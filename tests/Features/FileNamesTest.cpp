#include <gtest/gtest.h>

#include <fstream>

#include "TestSupport/TempFolder.h"
#include "TessalyCore/Features/FileNames.h"
#include "TessalyCore/Support/UnicodeText.h"

using namespace tessaly;
namespace fs = std::filesystem;

TEST(FileNames, SafeNames) {
  const std::string long130 = std::string(126, 'n') + ".txt";
  const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
  std::string hundredEmoji;
  for (int i = 0; i < 130; ++i) hundredEmoji += emoji;
  struct Case {
    std::string in, out;
    bool stable = true;  // safe() leaves its own answer as it is
  };
  const Case cases[] = {
      {"..\\..\\etc\\passwd", "passwd"},
      {" \t.hidden.txt \xE2\x80\x83", "hidden.txt"},  // tab, blank and em space around
      {"a/b/", "b"},
      {"", "file"},
      {"...", "file"},
      {"a/..", "file"},
      {"/", "file"},
      {"na\x01me\x7f.txt", "name.txt"},
      {std::string("nu\0l.txt", 8), "nul.txt"},
      {"photo.jpg", "photo.jpg"},
      {". .x", " .x", false},  // dots go after trimming, blanks after them stay
      {long130, std::string(100, 'n') + ".txt"},
      {std::string(130, 'n') + ".averyveryverylongext", std::string(100, 'n')},
      {hundredEmoji + ".txt", [&] {  // 100 characters would be 400 bytes: cut to 240 with the extension
         std::string s;
         for (int i = 0; i < 59; ++i) s += emoji;
         return s + ".txt";
       }()},
      {hundredEmoji, [&] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += emoji;
         return s;
       }()},
      {"bad\xff.txt", "bad\xEF\xBF\xBD.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string safe = FileNames::safe(c.in);
    EXPECT_EQ(safe, c.out);
    EXPECT_LE(safe.size(), FileNames::maxBytes);
    EXPECT_TRUE(UnicodeText::isValidUTF8(safe));
    if (c.stable) {
      EXPECT_EQ(FileNames::safe(safe), safe);
    }
  }
}

TEST(FileNames, UniqueSkipsTakenNamesAndDanglingLinks) {
  test::TempFolder t;
  std::ofstream(t / "report.pdf") << "1";
  std::ofstream(t / "report (2).pdf") << "2";
  std::ofstream(t / "notes") << "n";
  fs::create_symlink(t / "nowhere", t / "a.txt");
  struct Case {
    std::string name, free;
  };
  const Case cases[] = {
      {"report.pdf", "report (3).pdf"},
      {"notes", "notes (2)"},
      {"a.txt", "a (2).txt"},
      {"new.txt", "new.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileNames::unique(c.name, t.path()), t / c.free) << c.name;
}
