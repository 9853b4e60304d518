// The autostart entry in a private config folder.

#include <gtest/gtest.h>

#include <fstream>

#include "TessalyCore/Host/LoginItem.h"
#include "TessalyCore/Support/AtomicFile.h"
#include "TestSupport/TempFolder.h"

using namespace tessaly;
using namespace tessaly::test;
namespace fs = std::filesystem;
using State = LoginItem::State;

TEST(LoginItem, TheEntryIsWrittenReadHiddenAndRemoved) {
  TempFolder config;
  const LoginItem::Place place{config.path(), "/opt/My Apps/pellora"};
  EXPECT_EQ(LoginItem::state(place), State::disabled);
  LoginItem::set(true, place);
  EXPECT_EQ(LoginItem::state(place), State::enabled);
  const auto text = AtomicFile::read(LoginItem::entryPath(place)).value();
  EXPECT_NE(text.find("Exec=\"/opt/My Apps/pellora\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);

  // Another program's entry, or ours hidden or switched off, is not ours to count.
  EXPECT_EQ(LoginItem::state({config.path(), "/usr/bin/pellora"}), State::disabled);
  std::ofstream(LoginItem::entryPath(place), std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(LoginItem::state(place), State::disabled);
  LoginItem::set(true, place);
  std::ofstream(LoginItem::entryPath(place), std::ios::app) << "X-GNOME-Autostart-enabled=false\n";
  EXPECT_EQ(LoginItem::state(place), State::disabled);

  LoginItem::set(false, place);
  EXPECT_FALSE(fs::exists(LoginItem::entryPath(place)));
  EXPECT_EQ(LoginItem::state(place), State::disabled);
  LoginItem::set(false, place);  // nothing to remove

  // Switching ours off leaves another program's entry in place.
  const std::string theirs = "[Desktop Entry]\nType=Application\nName=Pellora\nExec=/usr/bin/pellora\n";
  AtomicFile::write(LoginItem::entryPath(place), theirs);
  LoginItem::set(false, place);
  EXPECT_EQ(AtomicFile::read(LoginItem::entryPath(place)), theirs);
  LoginItem::set(false, {config.path(), fs::path()});
  EXPECT_EQ(AtomicFile::read(LoginItem::entryPath(place)), theirs);
}

TEST(LoginItem, WithoutAConfigFolderNothingHappensAndAnUnwritableEntryThrows) {
  TempFolder config;
  const LoginItem::Place missing{config.path() / "nowhere", "/usr/bin/pellora"};
  EXPECT_EQ(LoginItem::state(missing), State::unavailable);
  LoginItem::set(true, missing);
  EXPECT_FALSE(fs::exists(config.path() / "nowhere"));

  const LoginItem::Place place{config.path(), "/usr/bin/pellora"};
  std::ofstream(config.path() / "autostart") << "a file where the folder belongs";
  EXPECT_THROW(LoginItem::set(true, place), fs::filesystem_error);
  EXPECT_EQ(LoginItem::state(place), State::disabled);
}

TEST(LoginItem, TheProgramsPathIsQuotedAndEscapedAsTheDesktopEntryRulesSay) {
  EXPECT_EQ(LoginItem::execValue("/usr/bin/pellora"), "/usr/bin/pellora");
  EXPECT_EQ(LoginItem::execValue("/opt/a b/pellora"), "\"/opt/a b/pellora\"");
  EXPECT_EQ(LoginItem::execValue("/opt/a\"b/p"), "\"/opt/a\\\\\"b/p\"");
  EXPECT_EQ(LoginItem::execValue("/opt/$x/p"), "\"/opt/\\\\$x/p\"");
  EXPECT_EQ(LoginItem::execValue("/opt/100%/p"), "/opt/100%%/p");
  EXPECT_EQ(LoginItem::execValue("/opt/a\\b/p"), "\"/opt/a\\\\\\\\b/p\"");
}
