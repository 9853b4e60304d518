#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "TessalyCore/Host/UserDefaults.h"
#include "TestSupport/TempFolder.h"

using namespace tessaly;
namespace fs = std::filesystem;


TEST(UserDefaults, KeepsValuesInOnePrivateFile) {
  test::TempFolder tmp;
  const auto file = tmp / "Pellora" / "defaults.json";
  UserDefaults defaults(file);
  EXPECT_EQ(defaults.string("relayURL"), std::nullopt);
  EXPECT_TRUE(defaults.remove("relayURL"));  // nothing to remove
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(defaults.setString("relayURL", "wss://relay.example"));
  EXPECT_TRUE(defaults.setValue("count", json::Value(3)));
  EXPECT_EQ(defaults.string("relayURL"), "wss://relay.example");
  EXPECT_EQ(defaults.string("count"), std::nullopt);  // not a string
  EXPECT_EQ(defaults.value("count"), json::Value(3));
  EXPECT_EQ(test::permissionBits(file), 0600u);
  EXPECT_EQ(test::permissionBits(file.parent_path()), 0700u);
  // Another object over the same file sees the same, and changes it too.
  UserDefaults other(file);
  EXPECT_EQ(other.string("relayURL"), "wss://relay.example");
  EXPECT_TRUE(other.remove("relayURL"));
  EXPECT_EQ(defaults.string("relayURL"), std::nullopt);
  EXPECT_EQ(defaults.value("count"), json::Value(3));
}

TEST(UserDefaults, ConcurrentChangesFromSeveralObjectsAreAllKept) {
  test::TempFolder tmp;
  const auto file = tmp / "defaults.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      UserDefaults mine(file);
      for (int i = 0; i < 10; ++i) mine.setString("k" + std::to_string(t) + "." + std::to_string(i), "v");
    });
  }
  for (auto& th : threads) th.join();
  UserDefaults check(file);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(check.string("k" + std::to_string(t) + "." + std::to_string(i)), "v");
  }
}

TEST(UserDefaults, AnUnreadableFileIsKeptAsideBeforeTheFirstChange) {
  test::TempFolder tmp;
  const auto file = tmp / "defaults.json";
  std::ofstream(file) << "{not json";
  UserDefaults defaults(file);
  EXPECT_EQ(defaults.value("x"), std::nullopt);
  EXPECT_TRUE(defaults.setString("x", "y"));
  EXPECT_EQ(defaults.string("x"), "y");
  std::ifstream aside(tmp / "defaults.json.unreadable");
  std::string kept((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "{not json");
}

TEST(UserDefaults, AFailedSaveIsReportedAndChangesNothing) {
  test::TempFolder tmp;
  fs::create_directory(tmp / "defaults.json");  // a folder where the file should be
  UserDefaults defaults(tmp / "defaults.json");
  EXPECT_FALSE(defaults.setString("x", "y"));
  EXPECT_TRUE(fs::is_directory(tmp / "defaults.json"));
}

TEST(UserDefaults, DefaultFileFollowsTheConfigHome) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string keep = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", "/config/home", 1);
  EXPECT_EQ(UserDefaults::defaultFile(), fs::path("/config/home/Pellora/defaults.json"));
  if (saved) {
    setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}
