// The black screen and the whiteboard as a signed-in viewer drives them,
// over a fake cover, a recording overlay and fake capture backends in
// virtual time, with a fake of the step's road: what is covered, what the
// viewer hears, what the capture leaves out, and how both end.
#include <gtest/gtest.h>

#include "HostController/StepViewer.h"
#include "TessalyCore/Capture/ExtraScreens.h"
#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyCore/HostController/OverlayControl.h"
#include "TestSupport/FakeCapturePlatform.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class FakeCover final : public ScreenCover {
 public:
  void setEvents(Events e) override { events = std::move(e); }
  bool start(std::optional<uint32_t> only) override {
    ++starts;
    if (refuse) return false;
    on = true;
    covered = only;
    return true;
  }
  void stop() override { on = false; }
  std::vector<uint32_t> windowIDs() override { return on ? ids : std::vector<uint32_t>{}; }

  Events events;
  bool refuse = false;
  bool on = false;
  int starts = 0;
  std::optional<uint32_t> covered;
  std::vector<uint32_t> ids{0x400001, 0x400002};
};

class FakeStrokeOverlay final : public StrokeOverlay {
 public:
  void show(uint32_t display, std::vector<OverlayStroke> strokes) override {
    shown = display;
    count = strokes.size();
  }
  void hide() override { shown.reset(); }
  std::optional<uint32_t> shown;
  size_t count = 0;
};

// The host as the overlays see it: the viewer's current session and the
// display shown to it.
class FakeOverlayRoad final : public OverlayControl::Road {
 public:
  explicit FakeOverlayRoad(StepViewer& viewer) : viewer_(viewer) {}
  ViewerSession& current() override { return viewer_.current(); }
  uint32_t shownDisplay() override { return shown; }

  uint32_t shown = 1;

 private:
  StepViewer& viewer_;
};

class OverlayControlTest : public testing::Test {
 protected:
  OverlayControlTest() {
    capture.displays->setDisplays({{1, std::string("Left"), {0, 0, 1000, 800}, DisplayMode{2000, 1600}, true},
                                   {2, std::string("Right"), {1000, 0, 1000, 800}, DisplayMode{2000, 1600}, false}});
    auto control = dispatcher.makeSerial("tessaly.capture-control");
    capturer = ScreenCapturer::make(dispatcher, capture.platform, control);
    extraScreens = ExtraScreens::make(dispatcher, capture.platform, control);
    build();
  }

  // The overlays over the fakes as they are now.
  void build() {
    overlays = OverlayControl::make(dispatcher.main(),
                                    {cover, overlay, [this] { return trusted; }, capturer, extraScreens}, road);
  }

  std::vector<std::string> blackScreenAnswers(size_t peer = 0) const {
    std::vector<std::string> out;
    for (const auto& m : viewer.sent("blackscreen", peer)) {
      std::string line = m["on"].get<bool>() ? "on" : "off";
      if (m.contains("error")) line += " " + m["error"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  VirtualDispatcher dispatcher;
  FakeCapturePlatform capture;
  std::shared_ptr<ScreenCapturer> capturer;
  std::shared_ptr<ExtraScreens> extraScreens;
  StepViewer viewer{dispatcher};
  std::shared_ptr<FakeOverlayRoad> road = std::make_shared<FakeOverlayRoad>(viewer);
  std::shared_ptr<FakeCover> cover = std::make_shared<FakeCover>();
  std::shared_ptr<FakeStrokeOverlay> overlay = std::make_shared<FakeStrokeOverlay>();
  bool trusted = true;
  std::shared_ptr<OverlayControl> overlays;
};

TEST_F(OverlayControlTest, TheScopeChoosesTheDisplaysToCover) {
  struct Case {
    const char* name;
    uint32_t shown;
    std::string scope;
    std::optional<uint32_t> covered;
  };
  const Case cases[] = {
      {"shared while one display is shown", 2, "shared", 2u},
      {"shared while all screens are shown", 0, "shared", std::nullopt},
      {"no scope", 2, "", std::nullopt},
      {"another scope", 2, "all", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    road->shown = c.shown;
    overlays->setBlackScreen(true, c.scope);
    EXPECT_TRUE(cover->on);
    EXPECT_EQ(cover->covered, c.covered);
    // Asked again for another scope: still on, the covers stay.
    overlays->setBlackScreen(true, c.scope == "shared" ? "" : "shared");
    EXPECT_EQ(cover->covered, c.covered);
    overlays->setBlackScreen(false, "");
    EXPECT_FALSE(cover->on);
  }
  EXPECT_EQ(blackScreenAnswers(), (std::vector<std::string>{"on", "on", "off", "on", "on", "off", "on", "on", "off",
                                                              "on", "on", "off"}));
}

TEST_F(OverlayControlTest, TheCaptureLeavesTheCoversOutUntilItEnds) {
  overlays->setBlackScreen(true, "");
  EXPECT_EQ(capturer->excludedWindowIDs(), cover->ids);
  EXPECT_EQ(extraScreens->excluded(), cover->ids);

  // New covers after a change of the displays are left out as well.
  cover->ids = {0x500001};
  cover->events.windowsChanged();
  dispatcher.runUntilIdle();
  EXPECT_EQ(capturer->excludedWindowIDs(), cover->ids);

  // The end chord at the computer: the viewer hears it, nothing is left out.
  cover->on = false;
  cover->events.escaped();
  dispatcher.runUntilIdle();
  EXPECT_EQ(blackScreenAnswers(), (std::vector<std::string>{"on", "off"}));
  EXPECT_TRUE(capturer->excludedWindowIDs().empty());
  EXPECT_TRUE(extraScreens->excluded().empty());
  EXPECT_FALSE(overlays->blackScreen().isOn());

  // Off while off is answered too.
  overlays->setBlackScreen(false, "");
  EXPECT_EQ(blackScreenAnswers().back(), "off");
}

TEST_F(OverlayControlTest, WithoutInputItIsNotStarted) {
  cover->refuse = true;
  overlays->setBlackScreen(true, "");
  EXPECT_FALSE(cover->on);
  trusted = false;
  cover->refuse = false;
  overlays->setBlackScreen(true, "");
  EXPECT_EQ(cover->starts, 1);  // not tried without trust
  EXPECT_EQ(blackScreenAnswers(), (std::vector<std::string>{"off needs-accessibility", "off needs-accessibility"}));
  EXPECT_TRUE(capturer->excludedWindowIDs().empty());
}

TEST_F(OverlayControlTest, TheSessionsEndTakesBothAwaySilently) {
  road->shown = 1;
  overlays->setBlackScreen(true, "shared");
  overlays->drawStroke(1, {0.5, 0.5}, "#ff0000", 4, false, std::nullopt, 1);
  EXPECT_EQ(overlay->shown, 1u);
  const size_t sent = viewer.sent().size();

  // The end of the session takes both away, as the controller does; a
  // stale escape of this period comes after the end: it does nothing.
  overlays->stopWhiteboard();
  overlays->endBlackScreen();
  viewer.end();
  cover->events.escaped();
  dispatcher.runUntilIdle();
  EXPECT_FALSE(cover->on);
  EXPECT_EQ(overlay->shown, std::nullopt);
  EXPECT_EQ(viewer.sent().size(), sent);
  EXPECT_TRUE(capturer->excludedWindowIDs().empty());

  overlays->endBlackScreen();  // off already: nothing
  EXPECT_TRUE(capturer->excludedWindowIDs().empty());

  // Not signed in: nothing happens and nothing is answered.
  viewer.join();
  overlays->setBlackScreen(true, "");
  EXPECT_FALSE(cover->on);
  EXPECT_TRUE(viewer.sent("blackscreen", 1).empty());
}

TEST_F(OverlayControlTest, DrawingFollowsUndoClearAndTheDisplaySwitch) {
  overlays->drawStroke(1, {0.1, 0.1}, "#ff0000", 4, true, std::nullopt, 2);
  overlays->drawStroke(2, {0.2, 0.2}, "#ff0000", 4, true, std::nullopt, 2);
  EXPECT_EQ(overlay->shown, 2u);
  EXPECT_EQ(overlay->count, 2u);
  overlays->drawUndo();
  EXPECT_EQ(overlay->count, 1u);
  overlays->drawClear();
  EXPECT_EQ(overlay->shown, std::nullopt);
  overlays->drawUndo();  // nothing left: nothing happens
  EXPECT_EQ(overlay->shown, std::nullopt);

  overlays->drawStroke(3, {0.3, 0.3}, "#ff0000", 4, true, std::nullopt, 2);
  overlays->stopWhiteboard();
  EXPECT_EQ(overlay->shown, std::nullopt);
}

}  // namespace
