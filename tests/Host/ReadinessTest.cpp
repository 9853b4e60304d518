// The readiness checklist: which items the facts give, the report's form,
// the parsers of the system tools' answers, the display managers' settings,
// and the facts gathered over a scripted runner and over real gsettings.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "TessalyCore/Host/Readiness.h"
#include "TessalyLinux/ProcessRunnerPosix.h"
#include "TestSupport/FakeProcessRunner.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/TempFolder.h"

using namespace tessaly;
using namespace tessaly::test;
namespace fs = std::filesystem;
using Level = ReadinessItem::Level;
using State = LoginItem::State;

namespace {

ReadinessFacts allGood() {
  return {State::enabled, true, true, true, true, false, true, false};
}

std::vector<std::string> titles(const std::vector<ReadinessItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.title);
  return out;
}

TEST(Readiness, EveryFactGivesItsItemInTheFixedOrder) {
  auto items = Readiness::evaluate(allGood());
  EXPECT_EQ(titles(items), (std::vector<std::string>{
                               "Starts when you log in", "Kept awake", "Closing the lid", "Screen capture allowed",
                               "Input control allowed", "Reachable from the internet",
                               "Logs in by itself after a restart", "The screen does not lock quickly",
                               "At the lock screen or login window"}));
  // Everything good: nine items, only the lid and the lock screen are limits.
  EXPECT_EQ(std::count_if(items.begin(), items.end(), [](auto& i) { return i.level == Level::limit; }), 2);
  EXPECT_TRUE(Readiness::allClear(items));

  struct Case {
    const char* name;
    std::function<void(ReadinessFacts&)> change;
    size_t index;
    Level level;
    std::string title;
  };
  const Case cases[] = {
      {"login item needs approval", [](auto& f) { f.startAtLogin = State::requiresApproval; }, 0, Level::attention, "Starting at log-in needs your approval"},
      {"login item off", [](auto& f) { f.startAtLogin = State::disabled; }, 0, Level::attention, "Does not start by itself"},
      {"no login items", [](auto& f) { f.startAtLogin = State::unavailable; }, 0, Level::attention, "Does not start by itself"},
      {"not kept awake", [](auto& f) { f.keepAwake = false; }, 1, Level::attention, "Not kept awake"},
      {"no capture", [](auto& f) { f.screenRecording = false; }, 3, Level::attention, "Screen capture is not allowed"},
      {"no input", [](auto& f) { f.accessibility = false; }, 4, Level::attention, "Input control is not allowed"},
      {"no route", [](auto& f) { f.internetRoute = false; }, 5, Level::attention, "Not reachable from the internet"},
      {"encrypted wins over automatic login", [](auto& f) { f.fileVault = true; }, 6, Level::limit, "The disk is encrypted: a restart needs you at the computer"},
      {"encryption unknown", [](auto& f) { f.fileVault.reset(); }, 6, Level::limit, "Restart behaviour unknown"},
      {"automatic login unknown", [](auto& f) { f.automaticLogin.reset(); }, 6, Level::limit, "Restart behaviour unknown"},
      {"no automatic login", [](auto& f) { f.automaticLogin = false; }, 6, Level::attention, "Stops at the login window after a restart"},
      {"locks quickly", [](auto& f) { f.screenLocksQuickly = true; }, 7, Level::attention, "The screen locks quickly"},
  };
  for (const auto& c : cases) {
    auto facts = allGood();
    c.change(facts);
    auto got = Readiness::evaluate(facts);
    ASSERT_EQ(got.size(), 9u) << c.name;
    EXPECT_EQ(got[c.index].level, c.level) << c.name;
    EXPECT_EQ(got[c.index].title, c.title) << c.name;
    EXPECT_EQ(Readiness::allClear(got), c.level != Level::attention) << c.name;
  }
  auto unknownLock = allGood();
  unknownLock.screenLocksQuickly.reset();
  EXPECT_EQ(Readiness::evaluate(unknownLock).size(), 8u);
}

TEST(Readiness, TheReportMarksEachItemAndIndentsItsDetail) {
  EXPECT_EQ(Readiness::report({}), "");
  const std::vector<ReadinessItem> items{{Level::ok, "A", "a."}, {Level::attention, "B", "b."}, {Level::limit, "C", "c."}};
  EXPECT_EQ(Readiness::report(items), "\u2713  A\n     a.\n\n\u26A0\uFE0E  B\n     b.\n\n\u2013  C\n     c.");
  EXPECT_FALSE(Readiness::allClear(items));
  EXPECT_TRUE(Readiness::allClear({items[0], items[2]}));
}

TEST(Readiness, TheToolsAnswersAreRead) {
  EXPECT_EQ(Readiness::parseFileVault("crypt\nlvm\npart\ndisk\n"), true);
  EXPECT_EQ(Readiness::parseFileVault("  lvm\n  crypt\n"), true);
  EXPECT_EQ(Readiness::parseFileVault("part\ndisk\n"), false);
  EXPECT_EQ(Readiness::parseFileVault("\n"), std::nullopt);
  EXPECT_EQ(Readiness::parseFileVault("cryptic\n"), false);

  struct Case {
    const char* enabled;
    const char* delay;
    std::optional<bool> quick;
  };
  const Case cases[] = {
      {"true\n", "uint32 0\n", true},   {"true\n", "uint32 60\n", true},   {"true\n", "uint32 61\n", false},
      {"true", "uint32 3600", false},   {"false\n", "uint32 0\n", false},  {"false\n", "", false},
      {"true\n", "", std::nullopt},     {"true\n", "uint32 -1", std::nullopt}, {"maybe\n", "uint32 0", std::nullopt},
      {"", "", std::nullopt},           {"true\n", "uint32 99999999999", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Readiness::parseScreenLock(c.enabled, c.delay), c.quick) << c.enabled << " / " << c.delay;
}

TEST(Readiness, DisplayManagersSettingsTellWhetherAUserLogsInByItself) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
    std::optional<bool> automatic;
  };
  const Case cases[] = {
      {"no display manager", {}, std::nullopt},
      {"gdm without", {{"gdm3/daemon.conf", "[daemon]\n# AutomaticLoginEnable = true\n"}}, false},
      {"gdm with", {{"gdm3/daemon.conf", "[daemon]\nAutomaticLoginEnable = true\nAutomaticLogin = ada\n"}}, true},
      {"gdm enabled without a user", {{"gdm3/daemon.conf", "[daemon]\nAutomaticLoginEnable=true\n"}}, false},
      {"gdm's key in another group", {{"gdm3/daemon.conf", "[security]\nAutomaticLoginEnable=true\nAutomaticLogin=ada\n"}}, false},
      {"lightdm with", {{"lightdm/lightdm.conf", "[Seat:*]\nautologin-user=ada\n"}}, true},
      {"lightdm in a drop-in", {{"lightdm/lightdm.conf", "[Seat:*]\n"}, {"lightdm/lightdm.conf.d/50-auto.conf", "[SeatDefaults]\nautologin-user=ada\n"}}, true},
      {"lightdm commented", {{"lightdm/lightdm.conf", "[Seat:*]\n#autologin-user=ada\n"}}, false},
      {"sddm with", {{"sddm.conf.d/autologin.conf", "[Autologin]\nUser=ada\nSession=plasma\n"}}, true},
      {"sddm empty user", {{"sddm.conf", "[Autologin]\nUser=\n"}}, false},
  };
  for (const auto& c : cases) {
    TempFolder etc;
    for (const auto& [path, text] : c.files) {
      fs::create_directories((etc.path() / path).parent_path());
      std::ofstream(etc.path() / path) << text;
    }
    EXPECT_EQ(Readiness::automaticLogin(etc.path()), c.automatic) << c.name;
  }
}

TEST(Readiness, CollectAsksTheToolsAndTakesTheCallersFacts) {
  TempFolder etc;
  TempFolder config;
  fs::create_directories(etc.path() / "gdm3");
  std::ofstream(etc.path() / "gdm3" / "daemon.conf") << "[daemon]\n";
  FakeProcessRunner runner;
  runner.respond([](const ProcessRunner::Request& r) -> std::optional<std::string> {
    if (r.tool == "/usr/bin/findmnt") return "/dev/mapper/root[/@]\n";
    if (r.tool == "/usr/bin/lsblk" && r.arguments.back() == "/dev/mapper/root") return "crypt\npart\ndisk\n";
    if (r.tool == "/usr/bin/gsettings" && r.arguments.back() == "lock-enabled") return "true\n";
    if (r.tool == "/usr/bin/gsettings" && r.arguments.back() == "lock-delay") return "uint32 30\n";
    return std::nullopt;
  });
  const LoginItem::Place place{config.path(), "/usr/bin/pellora"};
  auto facts = Readiness::collect(true, false, true, false, runner, place, etc.path());
  EXPECT_EQ(facts, (ReadinessFacts{State::disabled, true, true, false, false, true, false, true}));
  for (const auto& r : runner.requests()) EXPECT_EQ(r.environment.at("LC_ALL"), "C") << r.tool;

  // Tools that are missing or answer nothing useful leave their facts unknown.
  FakeProcessRunner silent;
  auto unknown = Readiness::collect(false, true, false, true, silent, {fs::path(), "/usr/bin/pellora"}, config.path());
  EXPECT_EQ(unknown, (ReadinessFacts{State::unavailable, false, false, true, true, std::nullopt, std::nullopt, std::nullopt}));
  FakeProcessRunner overlay;
  overlay.script("/usr/bin/findmnt", "overlay\n");
  EXPECT_EQ(Readiness::collect(false, true, false, true, overlay, place, etc.path()).fileVault, std::nullopt);
  EXPECT_EQ(overlay.requests().size(), 3u) << "no lsblk for a device that is not a block device";
}

// gsettings on its keyfile back end in a private config folder.
class RealScreenLock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/gsettings")) TESSALY_SKIP_WITHOUT("gsettings is not installed");
    for (const char* name : {"GSETTINGS_BACKEND", "XDG_CONFIG_HOME"}) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
    }
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    if (!runner->run({"/usr/bin/gsettings", {"get", "org.gnome.desktop.screensaver", "lock-delay"}, {}}))
      TESSALY_SKIP_WITHOUT("the desktop schemas are not installed");
  }
  void TearDown() override {
    for (const char* name : {"GSETTINGS_BACKEND", "XDG_CONFIG_HOME"}) {
      if (saved_.count(name)) setenv(name, saved_[name].c_str(), 1); else unsetenv(name);
    }
  }
  void set(const char* key, const char* value) {
    ASSERT_TRUE(runner->run({"/usr/bin/gsettings", {"set", "org.gnome.desktop.screensaver", key, value}, {}})) << key;
  }
  TempFolder config;
  std::shared_ptr<ProcessRunner> runner = makeSystemProcessRunner();
  std::map<std::string, std::string> saved_;
};

TEST_F(RealScreenLock, TheDesktopsLockDelayDecides) {
  const LoginItem::Place place{config.path(), "/usr/bin/pellora"};
  auto quick = [&] { return Readiness::collect(true, true, true, true, *runner, place, config.path()).screenLocksQuickly; };
  set("lock-enabled", "true");
  set("lock-delay", "30");
  EXPECT_EQ(quick(), true);
  set("lock-delay", "120");
  EXPECT_EQ(quick(), false);
  set("lock-delay", "0");
  set("lock-enabled", "false");
  EXPECT_EQ(quick(), false);
}

}  // namespace
