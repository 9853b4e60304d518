// The black screen and the whiteboard as a signed-in viewer drives them,
// over a fake cover and a recording overlay in virtual time: what is
// covered, what the viewer hears, what the capture leaves out, and how
// both end.
#include "HostController/SignedInFixture.h"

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

class OverlayControlTest : public SignedInFixture {
 protected:
  void SetUp() override {
    makeHost();
    host->platform().screenCover = cover;
    host->platform().strokeOverlay = overlay;
    signIn(false);
  }

  std::vector<std::string> blackScreenAnswers() const {
    std::vector<std::string> out;
    for (const auto& m : sentToViewer("blackscreen")) {
      std::string line = m["on"].get<bool>() ? "on" : "off";
      if (m.contains("error")) line += " " + m["error"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  std::shared_ptr<FakeCover> cover = std::make_shared<FakeCover>();
  std::shared_ptr<FakeStrokeOverlay> overlay = std::make_shared<FakeStrokeOverlay>();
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
    host->setDisplayID(c.shown);
    host->hooks().setBlackScreen(true, c.scope);
    EXPECT_TRUE(cover->on);
    EXPECT_EQ(cover->covered, c.covered);
    // Asked again for another scope: still on, the covers stay.
    host->hooks().setBlackScreen(true, c.scope == "shared" ? "" : "shared");
    EXPECT_EQ(cover->covered, c.covered);
    host->hooks().setBlackScreen(false, "");
    EXPECT_FALSE(cover->on);
  }
  EXPECT_EQ(blackScreenAnswers(), (std::vector<std::string>{"on", "on", "off", "on", "on", "off", "on", "on", "off",
                                                              "on", "on", "off"}));
}

TEST_F(OverlayControlTest, TheCaptureLeavesTheCoversOutUntilItEnds) {
  host->hooks().setBlackScreen(true, "");
  EXPECT_EQ(host->capturer().excludedWindowIDs(), cover->ids);
  EXPECT_EQ(host->extraScreens().excluded(), cover->ids);

  // New covers after a change of the displays are left out as well.
  cover->ids = {0x500001};
  cover->events.windowsChanged();
  dispatcher.runUntilIdle();
  EXPECT_EQ(host->capturer().excludedWindowIDs(), cover->ids);

  // The end chord at the computer: the viewer hears it, nothing is left out.
  cover->on = false;
  cover->events.escaped();
  dispatcher.runUntilIdle();
  EXPECT_EQ(blackScreenAnswers(), (std::vector<std::string>{"on", "off"}));
  EXPECT_TRUE(host->capturer().excludedWindowIDs().empty());
  EXPECT_TRUE(host->extraScreens().excluded().empty());
  EXPECT_FALSE(host->overlays().blackScreen().isOn());

  // Off while off is answered too.
  host->hooks().setBlackScreen(false, "");
  EXPECT_EQ(blackScreenAnswers().back(), "off");
}

TEST_F(OverlayControlTest, WithoutInputItIsNotStarted) {
  cover->refuse = true;
  host->hooks().setBlackScreen(true, "");
  EXPECT_FALSE(cover->on);
  host->platform().inputTrusted = [] { return false; };
  cover->refuse = false;
  host->hooks().setBlackScreen(true, "");
  EXPECT_EQ(cover->starts, 1);  // not tried without trust
  EXPECT_EQ(blackScreenAnswers(), (std::vector<std::string>{"off needs-accessibility", "off needs-accessibility"}));
  EXPECT_TRUE(host->capturer().excludedWindowIDs().empty());
}

TEST_F(OverlayControlTest, TheSessionsEndTakesBothAwaySilently) {
  host->setDisplayID(1);
  host->hooks().setBlackScreen(true, "shared");
  host->hooks().drawStroke(1, {0.5, 0.5}, "#ff0000", 4, false, std::nullopt, 1);
  EXPECT_EQ(overlay->shown, 1u);
  const size_t sent = sentToViewer().size();

  // A stale escape of this period comes after the end: it does nothing.
  host->endSession("viewer left");
  cover->events.escaped();
  dispatcher.runUntilIdle();
  EXPECT_FALSE(cover->on);
  EXPECT_EQ(overlay->shown, std::nullopt);
  EXPECT_EQ(sentToViewer().size(), sent);
  EXPECT_TRUE(host->capturer().excludedWindowIDs().empty());

  // Not signed in: nothing happens and nothing is answered.
  join("s2");
  host->hooks().setBlackScreen(true, "");
  EXPECT_FALSE(cover->on);
  EXPECT_TRUE(sentToViewer("blackscreen", 1).empty());
}

TEST_F(OverlayControlTest, DrawingFollowsUndoClearAndTheDisplaySwitch) {
  host->hooks().drawStroke(1, {0.1, 0.1}, "#ff0000", 4, true, std::nullopt, 2);
  host->hooks().drawStroke(2, {0.2, 0.2}, "#ff0000", 4, true, std::nullopt, 2);
  EXPECT_EQ(overlay->shown, 2u);
  EXPECT_EQ(overlay->count, 2u);
  host->hooks().drawUndo();
  EXPECT_EQ(overlay->count, 1u);
  host->hooks().drawClear();
  EXPECT_EQ(overlay->shown, std::nullopt);
  host->hooks().drawUndo();  // nothing left: nothing happens
  EXPECT_EQ(overlay->shown, std::nullopt);

  host->hooks().drawStroke(3, {0.3, 0.3}, "#ff0000", 4, true, std::nullopt, 2);
  host->hooks().stopWhiteboard();
  EXPECT_EQ(overlay->shown, std::nullopt);
}

}  // namespace
