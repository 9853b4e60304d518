// The Linux desktop as the support application sees it: which session
// lets it show the screen (and what the window says where none does), and
// where an installed program finds its settings.
#include <gtest/gtest.h>

// Before Qt's headers, whose `emit` keyword would clash with the fakes' own.
#include "TestSupport/FakeCapturePlatform.h"

#include <QLabel>

#include <filesystem>
#include <fstream>
#include <map>

#include "QtTestApp.h"
#include "SupportFakes.h"
#include "TestSupport/TempFolder.h"
#include "TessalySupportApp/LinuxSupportPlatform.h"
#include "TessalySupportApp/ScreenSession.h"
#include "TessalySupportApp/SupportView.h"

namespace tessaly::support::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SessionKind = ScreenSession::Kind;

// Session facts against the permissions card: the real platform over a
// display server that does or does not list monitors and an environment of
// the case's own, the application and its window. Input control is off at
// first, so the card shows both rows.
TEST(LinuxSupportPlatform, SessionFactsDecideTheScreenRowAndItsText) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    bool monitorsListed;
    SessionKind kind;
    const char* hint;  // under the screen row; null: the row is ticked
  };
  const std::vector<Case> cases = {
      {"X11 session", {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, true, SessionKind::x11, nullptr},
      {"X11 without a session type (a bare X server)", {{"DISPLAY", ":0"}}, true, SessionKind::x11, nullptr},
      {"Wayland with XWayland",
       {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
       true,
       SessionKind::wayland,
       ScreenSession::waylandHint},
      {"Wayland display without a session type", {{"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", ":1"}}, true,
       SessionKind::wayland, ScreenSession::waylandHint},
      {"Wayland session type alone", {{"XDG_SESSION_TYPE", "wayland"}}, false, SessionKind::wayland,
       ScreenSession::waylandHint},
      {"an empty WAYLAND_DISPLAY", {{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", ""}}, true, SessionKind::x11, nullptr},
      {"no display", {{"XDG_SESSION_TYPE", "tty"}}, false, SessionKind::noX11, ScreenSession::noX11Hint},
  };
  qtTestApp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto variable = [env = c.environment](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(ScreenSession::judge(ScreenSession::read(variable, c.monitorsListed)), c.kind);

    tessaly::test::TempFolder folder;
    std::ofstream(folder / "support-config.json") << validSettings();
    auto displays = std::make_shared<tessaly::test::FakeDisplayServer>();
    displays->setAllowed(c.monitorsListed);
    bool trusted = false;
    LinuxSupportPlatform::Parts platformParts;
    platformParts.displays = displays;
    platformParts.inputTrusted = [&trusted] { return trusted; };
    platformParts.settingsPath = (folder / "support-config.json").string();
    platformParts.environment = variable;

    SupportRig rig;
    SupportApp::Parts parts;
    parts.main = &rig.dispatcher.main();
    parts.clock = &rig.dispatcher.wallClock();
    parts.platform = std::make_shared<LinuxSupportPlatform>(platformParts);
    parts.store = std::make_shared<SupportStore>(rig.keychain);
    parts.window = rig.window;
    parts.makeHost = [&rig](const std::string&, const FirebaseConfig&, const std::string& password) {
      rig.host = std::make_shared<FakeSupportHost>(
          TempPassword(TempPassword::normalize(password).value_or(password), Date::now(rig.dispatcher.wallClock()), true));
      return rig.host;
    };
    auto app = SupportApp::make(std::move(parts));
    SupportView view(app->model());
    app->launch();
    rig.dispatcher.runUntilIdle();

    // The card the view shows now; those it replaced are hidden until deleted.
    QWidget* card = nullptr;
    for (QWidget* w : view.findChildren<QWidget*>("permissionsCard"))
      if (!w->isHidden()) card = w;
    ASSERT_TRUE(card);
    auto* row = card->findChild<QWidget*>("permission:Show your screen");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->findChild<QLabel*>("symbol:checkmark.circle.fill") != nullptr, c.hint == nullptr);
    auto* hint = card->findChild<QLabel*>("screenHint");
    EXPECT_EQ(hint ? hint->text().toStdString() : std::string("(none)"), c.hint ? c.hint : "(none)");

    // Input control allowed: only a screen it may capture starts the host.
    trusted = true;
    rig.dispatcher.advance(1s);
    ASSERT_TRUE(rig.host);
    EXPECT_EQ(rig.host->starts, c.kind == SessionKind::x11 ? 1 : 0);
    EXPECT_EQ(app->model().screenAllowed(), c.kind == SessionKind::x11);
  }
}

TEST(LinuxSupportPlatform, AnInstalledProgramFindsItsSettingsInItsDataFolder) {
  tessaly::test::TempFolder prefix;
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share" / "tessaly-support");
  const std::string bin = (prefix / "bin").string();
  const fs::path installed = prefix / "share" / "tessaly-support" / "support-config.json";
  const fs::path beside = prefix / "bin" / "support-config.json";

  EXPECT_EQ(LinuxSupportPlatform::settingsPath(bin), beside.string()) << "neither: the one beside it";
  std::ofstream(installed) << "{}";
  EXPECT_EQ(fs::path(LinuxSupportPlatform::settingsPath(bin)), installed);
  std::ofstream(beside) << "{}";
  EXPECT_EQ(LinuxSupportPlatform::settingsPath(bin), beside.string()) << "the build tree's comes first";
}

}  // namespace
}  // namespace tessaly::support::test
