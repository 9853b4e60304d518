// The support application with its real host, window, tray icon, badge and
// session panel on a private X server, and a person joining with the viewer
// page: "Allow" in the window lets the viewer in and it sees the screen;
// the icon docks once in the test's system tray (which the program sees
// appear), the footer names the tray and the launcher badge says connected; the panel's Disconnect drops the viewer and the panel, icon and
// badge go; joined again, "Stop and quit" from the tray menu drops the viewer,
// removes the share from the database and ends the program.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <QAction>
#include <QLabel>
#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <cstdlib>

#include "SupportApp/SupportFakes.h"
#include "E2EChecks.h"
#include "SupportHostRig.h"
#include "TessalyCore/Features/SessionPanel.h"
#include "TessalySupportApp/ControllerSupportHost.h"
#include "TessalySupportApp/FloatingPanel.h"
#include "TessalySupportApp/PanelView.h"
#include "TessalySupportApp/QtMainLoop.h"
#include "TessalySupportApp/QtPanelDesktop.h"
#include "TessalySupportApp/QtSupportWindow.h"
#include "TessalySupportApp/SupportStore.h"
#include "TessalySupportApp/SupportView.h"
#include "TessalySupportApp/TrayIndicator.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/XvfbServer.h"
#include "TrayHost.h"
#include "ViewerHarness.h"

using namespace tessaly;
using namespace tessaly::support;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

// The launcher-entry badge signals on the session bus: the last
// "count-visible" heard.
class BadgeListener {
 public:
  BadgeListener() {
    if (sd_bus_open_user(&bus_) < 0) return;
    if (sd_bus_add_match(bus_, nullptr,
                         "type='signal',interface='com.canonical.Unity.LauncherEntry',member='Update'", &heard,
                         this) < 0) {
      bus_ = sd_bus_unref(bus_);
    }
  }
  ~BadgeListener() {
    if (bus_) sd_bus_unref(bus_);
  }
  bool ok() const { return bus_ != nullptr; }
  std::optional<bool> visible() {
    while (bus_ && sd_bus_process(bus_, nullptr) > 0) {
    }
    return visible_;
  }

 private:
  static int heard(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* me = static_cast<BadgeListener*>(self);
    const char* uri = nullptr;
    if (sd_bus_message_read(m, "s", &uri) < 0) return 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      if (key && std::string(key) == "count-visible" && sd_bus_message_enter_container(m, 'v', "b") > 0) {
        int on = 0;
        sd_bus_message_read(m, "b", &on);
        me->visible_ = on != 0;
        sd_bus_message_exit_container(m);
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    return 0;
  }
  sd_bus* bus_ = nullptr;
  std::optional<bool> visible_;
};

QApplication& qtApp(const std::string& display) {
  static int argc = 1;
  static char name[] = "tessaly-support-e2e";
  static char* argv[] = {name, nullptr};
  setenv("DISPLAY", display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

TEST(SupportTrayE2E, AllowDocksTheIconShowsThePanelAndTheTrayMenuStopsAndQuits) {
  if (auto why = ViewerHarness::unavailableReason(e2eDir)) TESSALY_SKIP_WITHOUT(*why);
  LogCapture log;
  XvfbServer xvfb(1920, 1080);
  if (!xvfb.ok()) TESSALY_SKIP_WITHOUT(xvfb.error());
  QApplication& qt = qtApp(xvfb.display());
  // A bare X server has no tray; the tray host makes one.
  EXPECT_FALSE(TrayIndicator().trayAvailable());
  TrayHost tray(xvfb.display());
  ASSERT_TRUE(tray.ok()) << "the tray selection is taken";
  EXPECT_TRUE(TrayIndicator().trayAvailable());
  BadgeListener badge;
  if (!badge.ok()) TESSALY_SKIP_WITHOUT("no session bus");
  LocalDbServer server;
  if (!server.ok()) TESSALY_SKIP_WITHOUT(server.error());

  QtMainLoop loop(&qt);
  AsioDispatcher::Options queues;
  queues.mainLoop = &loop;
  auto dispatcher = std::make_unique<AsioDispatcher>(queues);
  auto capture = CapturePlatform::make(makeSystemCaptureBackends(xvfb.display()));
  auto http = makeSystemHttpClient();
  auto peerConnections = makeSystemPeerConnectionFactory();
  std::shared_ptr<EventPoster> poster = EventPosterX11::open(xvfb.display());
  std::string password;

  auto platform = std::make_shared<tessaly::support::test::FakeSupportPlatform>();
  platform->settings = json::dump(json::Value{
      {"apiKey", SupportHostRig::apiKey}, {"databaseURL", server.baseURL()}, {"authBase", server.authBase()}});
  SupportApp::Parts parts;
  parts.main = &dispatcher->main();
  parts.clock = &dispatcher->wallClock();
  parts.platform = platform;
  parts.store = std::make_shared<SupportStore>(std::make_shared<tessaly::test::FakeKeychain>());
  parts.indicator = std::make_shared<TrayIndicator>();
  parts.displays = capture->displays;
  parts.panelDesktop = std::make_shared<QtPanelDesktop>();
  parts.os = "Debian GNU/Linux 12 (bookworm)";
  parts.model = "Test Machine";
  parts.makeHost = [&](const std::string& code, const FirebaseConfig& config, const std::string& given) {
    password = given;
    HostPlatform p;
    p.dispatcher = dispatcher.get();
    p.capture = capture;
    p.peerConnections = peerConnections.get();
    p.screenCaptureAllowed = [displays = capture->displays] { return displays->screenCaptureAllowed(); };
    p.eventPoster = poster;
    p.inputTrusted = [poster] { return poster != nullptr; };
    p.hostName = "e2e-host";
    p.transports.firebase = [&](const TransportFactory::FirebaseSettings& s) -> std::shared_ptr<SignalTransport> {
      auto refuse = [](const std::string&) -> std::string { throw std::runtime_error("no further device ID here"); };
      return std::make_shared<FirebaseSignalClient>(
          *dispatcher, FirebaseSignalClient::Settings{s.config, s.deviceId, s.name, s.mode, s.platform, s.version},
          FirebaseSignalClient::Dependencies{.http = http, .secrets = s.secrets, .nextID = refuse});
    };
    auto pairing = std::make_shared<PairingStore>(std::make_shared<MemorySecretStore>(), 1000);
    return std::make_shared<ControllerSupportHost>(HostController::makeSupport(p, code, config, pairing, given));
  };
  auto app = SupportApp::make(std::move(parts));
  auto window = std::make_shared<QtSupportWindow>(app->model());
  app->setWindow(window);
  dispatcher->main().post([app] { app->launch(); });

  // Runs Qt's loop (and with it the host's main queue) until `done`.
  auto spin = [&](const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  };
  // However the test ends: the application goes first, then the queues.
  struct Teardown {
    std::function<void()> run;
    ~Teardown() { run(); }
  } teardown{[&] {
    if (::testing::Test::HasFailure())
      for (const auto& e : log.entries()) std::fprintf(stderr, "host: %s\n", e.line.c_str());
    window.reset();
    app.reset();
    // The HTTP client's requests answer on the main queue: let what is
    // still under way come back before the queues end.
    spin([&] { return http.use_count() <= 1; }, 10s);
    dispatcher->shutdown();
  }};
  auto shared = [&] { return server.tree("shares").is_object() && !server.tree("shares").empty(); };
  // Open for viewers: the share is written and the host listens.
  ASSERT_TRUE(spin([&] { return shared() && log.contains("support status: waiting"); }))
      << "the application did not open its share";
  std::string code;
  const auto shares = server.tree("shares");
  for (auto& [c, share] : shares.items()) code = c;
  usedSecret(password);

  ViewerHarness page(e2eDir, server.baseURL() + "/viewer/?key=" + SupportHostRig::apiKey);
  ASSERT_TRUE(page.ok()) << page.error();
  // The page's calls talk to the browser only: they need no turn of Qt's loop.
  auto join = [&] {
    page.fill("#code", code);
    page.fill("#password", password);
    page.click("#connect");
    return spin([&] {
      for (auto* b : window->findChildren<QPushButton*>())
        if (b->text() == "Allow" && b->isVisible()) return true;
      return false;
    });
  };
  auto pageState = [&](const std::function<bool(json::Value&)>& done) {
    json::Value report;
    spin([&] { return done(report = page.report()); });
    return report;
  };
  auto clickAllow = [&] {
    for (auto* b : window->findChildren<QPushButton*>())
      if (b->text() == "Allow" && b->isVisible()) QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
  };
  auto panel = [&]() -> FloatingPanel* {
    return app->sessionPanel() ? dynamic_cast<FloatingPanel*>(app->sessionPanel()->window()) : nullptr;
  };

  // "Allow" lets the viewer in: it sees the screen, the icon docks once,
  // the badge shows and the panel stands on the screen.
  ASSERT_TRUE(join()) << "the window does not ask: " << page.report().dump();
  clickAllow();
  auto report = pageState([](json::Value& r) {
    return r.value("state", "") == "connected" && r.value("decodedFrames", 0) > 0;
  });
  ASSERT_EQ(report.value("state", ""), "connected") << report.dump();
  EXPECT_GT(report.value("decodedFrames", 0), 0);
  EXPECT_TRUE(spin([&] { return tray.docked() >= 1; })) << "no icon docked";
  EXPECT_TRUE(spin([&] { return badge.visible() == true; })) << "no badge";
  EXPECT_TRUE(spin([&] { return panel() && panel()->isVisible(); })) << "no panel";
  EXPECT_EQ(tray.docked(), 1);
  auto* footer = window->view()->findChild<QLabel*>("footer");
  ASSERT_TRUE(footer);
  EXPECT_NE(footer->text().indexOf("the tray shows it in red"), -1) << footer->text().toStdString();

  // The panel's Disconnect: the viewer gets "peer-left"; the panel, the
  // icon's badge go with the waiting status.
  ASSERT_TRUE(panel());
  QWidget* disconnect = nullptr;
  for (QWidget* w : panel()->view()->findChildren<QWidget*>("disconnect"))
    if (w->isVisible()) disconnect = w;
  ASSERT_TRUE(disconnect);
  QTest::mouseClick(disconnect, Qt::LeftButton, {}, disconnect->rect().center());
  report = pageState([](json::Value& r) { return r.value("state", "") == "ended"; });
  ASSERT_EQ(report.value("state", ""), "ended") << report.dump();
  EXPECT_EQ(report["received"].back(), "peer-left") << report.dump();
  EXPECT_TRUE(spin([&] { return !panel() || !panel()->isVisible(); })) << "the panel stays";
  EXPECT_TRUE(spin([&] { return badge.visible() == false; })) << "the badge stays";

  // Joined again, "Stop and quit" from the tray menu: the viewer is
  // dropped, the share leaves the database, the program ends once.
  ASSERT_TRUE(join()) << "the window does not ask again";
  clickAllow();
  report = pageState([](json::Value& r) { return r.value("state", "") == "connected"; });
  ASSERT_EQ(report.value("state", ""), "connected") << report.dump();
  QAction* quit = nullptr;
  ASSERT_TRUE(spin([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* menu = qobject_cast<QMenu*>(w))
        for (QAction* a : menu->actions())
          if (a->text() == "Stop and quit") quit = a;
    return quit != nullptr;
  })) << "no tray menu";
  quit->trigger();
  report = pageState([](json::Value& r) { return r.value("state", "") == "ended"; });
  EXPECT_EQ(report.value("state", ""), "ended") << report.dump();
  EXPECT_TRUE(spin([&] { return platform->terminations > 0; })) << "the program did not end";
  EXPECT_FALSE(shared()) << server.tree("shares").dump();
  EXPECT_EQ(platform->terminations, 1);

  for (const auto& e : log.entries()) EXPECT_EQ(e.line.find(password), std::string::npos) << e.line;
}

}  // namespace
