// The support application's session panel over a fake desktop: shown while a
// viewer is in control, with what the application puts in it and what its
// two buttons reach.
#include <gtest/gtest.h>

#include "SupportFakes.h"
#include "TessalyCore/Features/SessionPanel.h"
#include "TestSupport/FakePanelDesktop.h"

namespace tessaly::support::test {
namespace {

using Kind = HostState::Kind;

struct PanelRig : SupportRig {
  std::shared_ptr<tessaly::test::FakePanelDesktop> desktop = std::make_shared<tessaly::test::FakePanelDesktop>();
  std::shared_ptr<SupportApp> app;

  // The fake desktop offers a single screen; it is given to the rig before launch so the
  // application builds its panel on it.
  PanelRig() {
    desktop->screens = {{0, 0, 1920, 1050}};
    panelDesktop = desktop;
    app = launch();
  }
  void status(Kind kind) {
    host->onStatus(HostState::of(kind));
    // Status handling runs on the main queue, so it is drained here; otherwise the panel checks
    // would see the state from the previous status.
    dispatcher.runUntilIdle();
  }
  SessionPanel& panel() { return *app->sessionPanel(); }
};

TEST(SupportPanel, ShowsWhileAViewerIsInControlAndGoesWithAnyOtherStatus) {
  PanelRig rig;
  EXPECT_FALSE(rig.app->sessionPanel()) << "made at the first status change";
  rig.status(Kind::waiting);
  ASSERT_TRUE(rig.app->sessionPanel());
  EXPECT_FALSE(rig.panel().isShowing());
  EXPECT_TRUE(rig.desktop->windows.empty());

  // Set before the status so the active state carries this count of 2 in its fourth field.
  rig.host->watchers = 2;
  rig.status(Kind::active);
  EXPECT_TRUE(rig.panel().isShowing());
  EXPECT_EQ(rig.panel().model().state(),
            (SessionPanel::State{true, std::nullopt, false, 2, true, "computer", "", {}}));
  EXPECT_EQ(rig.panel().model().state()->headline(), "Your supporter can see and control this computer.");
  EXPECT_FALSE(rig.panel().model().actions().send) << "no composer in this application";
  EXPECT_TRUE(rig.panel().model().actions().open);

  // Each status is preceded by active so the panel is seen going from showing to hidden, not just
  // staying hidden.
  for (Kind kind : {Kind::authenticating, Kind::stopped}) {
    rig.status(Kind::active);
    rig.status(kind);
    EXPECT_FALSE(rig.panel().isShowing());
    EXPECT_FALSE(rig.panel().model().state());
  }
  rig.status(Kind::active);
  rig.host->onStatus(HostState::failed("The screen cannot be captured."));
  rig.dispatcher.runUntilIdle();
  EXPECT_FALSE(rig.panel().isShowing());
}

TEST(SupportPanel, DisconnectReachesTheHostAndOpenShowsTheWindow) {
  PanelRig rig;
  rig.status(Kind::active);
  // Hidden first so that open() turning it visible is observable.
  rig.window->visible = false;
  auto actions = rig.panel().model().actions();
  actions.disconnect();
  EXPECT_EQ(rig.host->disconnects, 1);
  actions.open();
  EXPECT_TRUE(rig.window->visible);

  // Actions left behind by an application that is gone do nothing.
  auto host = rig.host;
  // The rig holds the application in its own field and in the base's, so both are reset.
  rig.app.reset();
  rig.SupportRig::app.reset();
  actions.disconnect();
  EXPECT_EQ(host->disconnects, 1);
}

// A plain rig sets no panel desktop: the host still connects, but no panel is made.
TEST(SupportPanel, WithoutAPanelDesktopThereIsNoPanel) {
  SupportRig rig;
  auto app = rig.launch();
  rig.host->onStatus(HostState::of(Kind::active));
  rig.dispatcher.runUntilIdle();
  EXPECT_FALSE(app->sessionPanel());
  EXPECT_TRUE(app->model().connected());
}

}  // namespace
}  // namespace tessaly::support::test
