// The session panel as the support application shows it on the test X
// server (two monitors side by side, no window manager), driven by a host's
// statuses: where the card and the tab stand, the desktop hints, a drag
// with the real pointer, Disconnect, and the pictures of card and tab in
// build/screenshots/panel-*.png.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "QtTestApp.h"
#include "SupportFakes.h"
#include "TessalyCore/Features/SessionPanel.h"
#include "TessalySupportApp/FloatingPanel.h"
#include "TessalySupportApp/PanelView.h"
#include "TessalySupportApp/QtPanelDesktop.h"
#include "TestSupport/RequiredEnvironment.h"

namespace tessaly::support::test {
namespace {

using Kind = HostState::Kind;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

struct ScreenRig : SupportRig {
  std::shared_ptr<SupportApp> app;

  ScreenRig() {
    panelDesktop = std::make_shared<QtPanelDesktop>();
    app = launch();
  }
  void status(Kind kind) {
    host->onStatus(HostState::of(kind));
    settle();
  }
  // Runs the main queue and Qt's events until both are quiet.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      dispatcher.runUntilIdle();
      QApplication::processEvents();
    }
  }
  FloatingPanel* panel() { return dynamic_cast<FloatingPanel*>(app->sessionPanel()->window()); }
  QWidget* find(const char* name) {
    for (QWidget* w : panel()->view()->findChildren<QWidget*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  }
  void click(const char* name) {
    QWidget* w = find(name);
    ASSERT_TRUE(w) << name;
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    settle();
  }
  void screenshot(const std::string& name) {
    QRect g = panel()->geometry();
    std::filesystem::path folder = std::filesystem::path(TESSALY_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(0, g.x(), g.y(), g.width(), g.height());
    EXPECT_TRUE(picture.save(QString::fromStdString((folder / ("panel-" + name + ".png")).string())));
  }
};

TEST(SupportPanelOnScreen, ShowsTheCardFoldsToTheTabKeepsADragAndGoes) {
  qtTestApp();
  if (QGuiApplication::platformName() != "xcb") TESSALY_SKIP_WITHOUT("no X server");
  if (std::system("command -v xdotool >/dev/null && command -v xprop >/dev/null") != 0)
    TESSALY_SKIP_WITHOUT("no xdotool or xprop");
  ScreenRig rig;
  rig.status(Kind::active);
  FloatingPanel* panel = rig.panel();
  ASSERT_TRUE(panel);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
  rig.settle();

  // The card: right edge 12 from the first screen's, top 18 % down, with a
  // margin of 6 around it.
  QRect first = QGuiApplication::screens().front()->availableGeometry();
  QRect card = panel->geometry();
  EXPECT_EQ(card.width(), 312);
  EXPECT_EQ(card.x() + card.width(), first.x() + first.width() - 12 + 6);
  EXPECT_NEAR(card.y(), first.y() + 0.18 * first.height() - 6, 1);
  auto* headline = dynamic_cast<QLabel*>(rig.find("headline"));
  ASSERT_TRUE(headline);
  EXPECT_EQ(headline->text(), "Your supporter can see and control this computer.");
  std::string states = run("xprop -id " + std::to_string(panel->winId()) + " _NET_WM_STATE _NET_WM_DESKTOP");
  EXPECT_NE(states.find("_NET_WM_STATE_STICKY"), std::string::npos) << states;
  EXPECT_NE(states.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << states;
  EXPECT_NE(states.find("_NET_WM_STATE_ABOVE"), std::string::npos) << states;
  EXPECT_NE(states.find("4294967295"), std::string::npos) << states;
  rig.screenshot("card");
  // X11 reports the panel's placement after the fact: it is not taken for a drag.
  EXPECT_EQ(rig.app->sessionPanel()->cardRight(), std::nullopt);

  // Folded: the tab flush against the first screen's right edge.
  rig.click("fold");
  QRect tab = panel->geometry();
  EXPECT_EQ(tab.size(), QSize(28, 92));
  EXPECT_EQ(tab.x() + tab.width(), first.x() + first.width());
  rig.screenshot("tab");
  rig.host->watchers = 1;  // somebody joins while folded: the tab lights up
  rig.status(Kind::active);
  EXPECT_TRUE(QTest::qWaitFor([&] { return panel->view()->highlightProgress() == 1.0; }));
  rig.screenshot("tab-highlighted");
  rig.click("tab");
  EXPECT_EQ(panel->geometry().topLeft(), card.topLeft());
  EXPECT_EQ(rig.app->sessionPanel()->cardRight(), std::nullopt);

  // Dragged by the card's background with the real pointer, then kept at
  // the next status.
  headline = dynamic_cast<QLabel*>(rig.find("headline"));  // the card was made anew
  ASSERT_TRUE(headline);
  QPoint grip = headline->mapToGlobal(headline->rect().center());
  QPoint moved = panel->pos() + QPoint(-700, 250);
  run("xdotool mousemove " + std::to_string(grip.x()) + " " + std::to_string(grip.y()) + " mousedown 1 mousemove " +
      std::to_string(grip.x() - 350) + " " + std::to_string(grip.y() + 120) + " mousemove " +
      std::to_string(grip.x() - 700) + " " + std::to_string(grip.y() + 250) + " mouseup 1");
  EXPECT_TRUE(QTest::qWaitFor([&] { return panel->pos() == moved; })) << panel->pos().x() << "," << panel->pos().y();
  rig.settle();
  rig.status(Kind::active);
  EXPECT_EQ(panel->pos(), moved);

  rig.click("disconnect");
  EXPECT_EQ(rig.host->disconnects, 1);
  rig.status(Kind::waiting);
  EXPECT_FALSE(rig.app->sessionPanel()->isShowing());
  EXPECT_EQ(rig.app->sessionPanel()->window(), nullptr);
}

}  // namespace
}  // namespace tessaly::support::test
