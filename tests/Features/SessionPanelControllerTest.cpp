// The session panel's controller over a fake desktop in virtual time: where
// the card and the tab go, what it remembers of the user's dragging, and
// what each update, fold and hide does to the model and the window.
#include <gtest/gtest.h>

#include "TessalyCore/Features/SessionPanel.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/FakePanelDesktop.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using State = SessionPanel::State;
using test::FakePanelDesktop;

// Drives SessionPanel through a PanelRig: a virtual dispatcher, a fake desktop with two screens
// side by side, and the panel made over both. Every update or fold is followed by running the
// dispatcher until idle, so the work it posts has happened before a check. Checks read the fake
// desktop's last window record and the panel's model: the frame, how often the window was brought
// forward, ordered out or focused, and whether it is alive. Expected frames are content rects, the
// visible card or tab grown by the margin of 6, in coordinates whose y grows upward. controlled
// builds a state with someone in control, watchedOnly one without, both with the given watchers.
State controlled(int64_t watchers = 0) { return {true, std::nullopt, false, watchers, true, "computer", "", {}}; }
State watchedOnly(int64_t watchers) { return {false, std::nullopt, false, watchers, true, "computer", "", {}}; }

// Two screens side by side; the card's content is 312 × 212 (a 300 × 200
// card with its margin of 6), the tab 28 × 92.
const UpwardRect left{0, 0, 1920, 1050};
const UpwardRect right{1920, 0, 1920, 1080};
// Right edge less 12, top 18 % of 1050 = 189 below the visible top, grown by the margin.
const UpwardRect defaultCard{1602, 655, 312, 212};
// The card's numbers: 1920 − 12 − 300 − 6 = 1602 across, and 1050 − 189 − 200 − 6 = 655 up, so its
// visible top is 655 + 212 − 6 = 861. The tab sits flush right at 1920 − 28 = 1892 with its top at
// that same 861, so its bottom is 861 − 92 = 769.
const UpwardRect defaultTab{1892, 769, 28, 92};

// Each rig owns its own dispatcher, desktop and panel, the panel made on the dispatcher's main
// queue; the counters and messages collect what the owner's handlers receive.
struct PanelRig {
  VirtualDispatcher dispatcher;
  std::shared_ptr<FakePanelDesktop> desktop = std::make_shared<FakePanelDesktop>();
  std::shared_ptr<SessionPanel> panel = SessionPanel::make(dispatcher.main(), desktop);
  int disconnects = 0, opens = 0;
  std::vector<std::string> messages;

  // The screens are set before any update, so the first placement already sees both.
  PanelRig() { desktop->screens = {left, right}; }

  void update(const std::optional<State>& state) {
    panel->update(state);
    // Runs until idle so that whatever the update posts to the main queue has run before the test
    // looks at the desktop.
    dispatcher.runUntilIdle();
  }
  void fold(bool on) {
    panel->model().setCollapsed(on);
    dispatcher.runUntilIdle();
  }
  // Reads the window made last, so after a hide and a new session this is the second window's
  // frame.
  UpwardRect frame() { return desktop->last().frame; }
};

TEST(SessionPanelController, FirstStateShowsTheCardUnfoldedAtTheDefaultPlace) {
  PanelRig rig;
  // Advancing first makes startedAt equal to now() a sign that this update stamped it, not a
  // coincidence of the clock's starting value.
  rig.dispatcher.advance(42s);
  // Leftovers set before any state; the first update resets each of them, as the checks below
  // show.
  rig.panel->model().setCollapsed(true);
  rig.panel->model().setListOpen(false);
  rig.panel->model().setDraft("left over");
  rig.panel->model().setHighlight(true);
  rig.update(controlled());

  ASSERT_EQ(rig.desktop->windows.size(), 1u);
  EXPECT_TRUE(rig.panel->isShowing());
  EXPECT_EQ(rig.frame(), defaultCard);
  EXPECT_EQ(rig.panel->topY(), 861);
  // No drag yet, so there is no remembered right edge.
  EXPECT_EQ(rig.panel->cardRight(), std::nullopt);
  auto& model = rig.panel->model();
  EXPECT_EQ(model.state(), controlled());
  EXPECT_EQ(model.startedAt(), rig.dispatcher.now());
  EXPECT_FALSE(model.collapsed() || model.composing() || model.highlight());
  EXPECT_TRUE(model.listOpen());
  EXPECT_EQ(model.draft(), "");
  // At least once, leaving open how many times the first show brings the window forward.
  EXPECT_GE(rig.desktop->last().fronts, 1);
}

TEST(SessionPanelController, EveryUpdateRefitsAndBringsThePanelForwardInTheSameWindow) {
  PanelRig rig;
  rig.update(controlled());
  auto frames = rig.desktop->last().frames.size();
  int fronts = rig.desktop->last().fronts;
  // A second identical state still sets a frame and brings the window forward exactly once more,
  // without making a new window.
  rig.update(controlled());
  EXPECT_EQ(rig.desktop->windows.size(), 1u);
  EXPECT_GT(rig.desktop->last().frames.size(), frames);
  EXPECT_EQ(rig.desktop->last().fronts, fronts + 1);
  EXPECT_EQ(rig.frame(), defaultCard);
}

TEST(SessionPanelController, FoldingDocksTheTabFlushRightAtTheCardsHeight) {
  PanelRig rig;
  rig.update(controlled());
  // Folding swaps the card's frame for the tab's in the same window.
  rig.fold(true);
  EXPECT_EQ(rig.frame(), defaultTab);
  EXPECT_EQ(rig.panel->topY(), 861) << "the tab does not move the card's top";
  rig.fold(false);
  EXPECT_EQ(rig.frame(), defaultCard);
}

TEST(SessionPanelController, ADraggedCardKeepsItsPlaceUntilThePanelHides) {
  PanelRig rig;
  rig.update(controlled());
  const UpwardRect dragged{400, 300, 312, 212};
  // A user move sets the remembered place, measured on the card inside the margin: topY 300 + 212
  // − 6 = 506, cardRight 400 + 312 − 6 = 706.
  rig.desktop->moveByUser(dragged);
  EXPECT_EQ(rig.panel->topY(), 506);
  EXPECT_EQ(rig.panel->cardRight(), 706);

  // Later updates keep the dragged frame instead of going back to the default.
  rig.update(controlled(1));
  EXPECT_EQ(rig.frame(), dragged);
  rig.fold(true);
  EXPECT_EQ(rig.frame(), (UpwardRect{1892, 414, 28, 92})) << "the tab docks right, at the card's height";
  rig.desktop->moveByUser({1000, 100, 28, 92});  // the tab's moves are not the card's
  rig.fold(false);
  // Unfolding restores the card exactly where it was dragged, untouched by the tab's move.
  EXPECT_EQ(rig.frame(), dragged);

  // Hiding forgets the drag; the next state makes a second window at the default place.
  rig.update(std::nullopt);
  EXPECT_FALSE(rig.panel->isShowing());
  EXPECT_EQ(rig.panel->cardRight(), std::nullopt);
  rig.update(controlled());
  EXPECT_EQ(rig.desktop->windows.size(), 2u);
  EXPECT_EQ(rig.frame(), defaultCard);
}

TEST(SessionPanelController, ADraggedCardStaysWithinItsScreen) {
  struct Case {
    const char* name;
    UpwardRect dragged;
    UpwardRect card;
    UpwardRect tab;
  };
  // Each tab docks at the right edge of the screen holding the card (3840 − 28 = 3812 on the
  // second, 1892 on the first) with its top at the card's. Left: −200 becomes −2, putting the
  // card's own left edge at 4. Top: 1000 + 212 − 6 = 1206 is past 1050 − 12 = 1038, so y becomes
  // 1038 − 212 + 6 = 832 and the tab's y 1038 − 92 = 946.
  const std::vector<Case> cases = {
      {"onto the second screen", {2500, 300, 312, 212}, {2500, 300, 312, 212}, {3812, 414, 28, 92}},
      // Right edge at least 4 from the screen's edges, top at least 12 below its top.
      {"half off the left edge", {-200, 300, 312, 212}, {-2, 300, 312, 212}, {1892, 414, 28, 92}},
      {"above the top", {500, 1000, 312, 212}, {500, 832, 312, 212}, {1892, 946, 28, 92}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case, so no drag from an earlier case is remembered.
    PanelRig rig;
    rig.update(controlled());
    rig.desktop->moveByUser(c.dragged);
    rig.update(controlled());
    EXPECT_EQ(rig.frame(), c.card);
    rig.fold(true);
    EXPECT_EQ(rig.frame(), c.tab);
  }
}

TEST(SessionPanelController, ItsOwnMovesReportedLateChangeNothing) {
  PanelRig rig;
  rig.update(controlled());
  // Frames the controller set itself, reported back after the fact, are not taken for drags: card,
  // tab and the card again after unfolding all leave cardRight empty and topY at 861.
  rig.desktop->reportLate(defaultCard);
  EXPECT_EQ(rig.panel->cardRight(), std::nullopt);
  rig.fold(true);
  rig.desktop->reportLate(defaultTab);
  rig.fold(false);
  rig.desktop->reportLate(defaultCard);
  EXPECT_EQ(rig.panel->topY(), 861);
  EXPECT_EQ(rig.panel->cardRight(), std::nullopt);

  // After a drag, the refit's frame reported late is still its own.
  rig.desktop->moveByUser({400, 300, 312, 212});
  rig.update(controlled());
  // The refit after the drag sets the dragged frame, so its late report leaves cardRight at 706.
  rig.desktop->reportLate(rig.frame());
  EXPECT_EQ(rig.panel->cardRight(), 706);
  // The user dragging back onto a frame the controller once set counts.
  rig.desktop->moveByUser({600, 300, 312, 212});
  // Moving to 600 would give cardRight 906; moving back to 400 restores 706 and topY 506, so a
  // user move counts even when it lands on a frame the controller has set.
  rig.desktop->moveByUser({400, 300, 312, 212});
  EXPECT_EQ(rig.panel->cardRight(), 706);
  EXPECT_EQ(rig.panel->topY(), 506);
}

TEST(SessionPanelController, WhichScreenTheCardGoesTo) {
  struct Case {
    const char* name;
    std::vector<UpwardRect> screens;
    std::optional<UpwardRect> main;
    UpwardRect card;
  };
  // The first listed screen wins even though it is not the left one: 1920 + 1602 = 3522. With an
  // empty list the main screen is used: 800 − 12 − 300 − 6 = 482 across, 600 − 108 − 200 − 6 = 286
  // up. With neither, placement works on 1440 × 900.
  const std::vector<Case> cases = {
      {"the first screen", {{1920, 0, 1920, 1050}, left}, left, {3522, 655, 312, 212}},
      {"the main screen without a list", {}, UpwardRect{0, 0, 800, 600}, {482, 286, 312, 212}},
      // 1440 − 300 − 12 − 6; 900 − 162 − 200 − 6.
      {"no screen at all", {}, std::nullopt, {1122, 532, 312, 212}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PanelRig rig;
    // Replaces the rig's two screens before the first update.
    rig.desktop->screens = c.screens;
    rig.desktop->main = c.main;
    rig.update(controlled());
    EXPECT_EQ(rig.frame(), c.card);
  }
}

TEST(SessionPanelController, ACardLargerThanTheScreenIsCutToIt) {
  PanelRig rig;
  rig.desktop->screens = {{0, 0, 200, 150}};
  rig.update(controlled());
  // The visible card becomes exactly the 200 × 150 screen at 0, 0; the content rect adds the
  // margin of 6 on each side.
  EXPECT_EQ(rig.frame(), (UpwardRect{-6, -6, 212, 162}));
}

TEST(SessionPanelController, WithoutContentNothingIsPlaced) {
  PanelRig rig;
  rig.desktop->hasContent = false;
  rig.update(controlled());
  // With no content nothing is placed: no frame is recorded and topY stays empty.
  EXPECT_TRUE(rig.desktop->last().frames.empty());
  EXPECT_EQ(rig.panel->topY(), std::nullopt);
}

TEST(SessionPanelController, TheFoldedTabFlashesOnlyWhenMorePeopleCome) {
  struct Case {
    const char* name;
    State before, after;
    bool folded;
    bool flashes;
  };
  // Only a rise in people while folded flashes. A rise while unfolded, a fall, or a change with as
  // many people leaves the highlight off, and the token counts flashes, 1 after the one flash.
  const std::vector<Case> cases = {
      {"one more while folded", controlled(0), controlled(1), true, true},
      {"one more while unfolded", controlled(0), controlled(1), false, false},
      {"one fewer while folded", controlled(1), controlled(0), true, false},
      {"as many while folded", controlled(1), watchedOnly(2), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PanelRig rig;
    rig.update(c.before);
    rig.fold(c.folded);
    rig.update(c.after);
    EXPECT_EQ(rig.panel->model().highlight(), c.flashes);
    EXPECT_EQ(rig.panel->model().highlightToken(), c.flashes ? 1u : 0u);
  }
}

TEST(SessionPanelController, NobodyInControlClosesTheComposer) {
  PanelRig rig;
  rig.update(controlled(1));
  rig.panel->model().setComposing(true);
  // More watchers keep the composer open; it closes when the new state has nobody in control.
  rig.update(controlled(2));
  EXPECT_TRUE(rig.panel->model().composing());
  rig.update(watchedOnly(2));
  EXPECT_FALSE(rig.panel->model().composing());
}

TEST(SessionPanelController, HidingDropsTheWindowAndANewSessionStartsAfresh) {
  PanelRig rig;
  rig.update(controlled());
  auto& model = rig.panel->model();
  model.setComposing(true);
  model.setDraft("hello");
  model.setListOpen(false);
  rig.update(std::nullopt);
  // Hiding orders the window out once and drops it, clearing state and composing at once; the
  // draft and the closed list survive until the next session's first update resets them.
  EXPECT_FALSE(rig.desktop->last().alive);
  EXPECT_EQ(rig.desktop->last().outs, 1);
  EXPECT_FALSE(model.state());
  EXPECT_FALSE(model.composing());
  EXPECT_EQ(model.draft(), "hello") << "kept until the next session";
  EXPECT_FALSE(model.listOpen());

  // 90 s later the new session starts at the new now, not at the first session's start.
  rig.dispatcher.advance(90s);
  rig.update(controlled());
  EXPECT_EQ(model.startedAt(), rig.dispatcher.now());
  EXPECT_EQ(model.draft(), "");
  EXPECT_TRUE(model.listOpen());
  EXPECT_EQ(rig.frame(), defaultCard);
}

TEST(SessionPanelController, ActionsReachTheOwnersHandlersAsTheyAreWhenUsed) {
  PanelRig rig;
  rig.update(controlled());
  // These actions are taken once and kept across the handler changes below.
  auto actions = rig.panel->model().actions();
  EXPECT_FALSE(actions.send) << "no message handler, no composer";
  EXPECT_FALSE(actions.open);
  // Without a disconnect handler the call does nothing and does not fail.
  actions.disconnect();  // no handler yet: nothing

  rig.panel->setOnDisconnect([&] { ++rig.disconnects; });
  actions.disconnect();
  EXPECT_EQ(rig.disconnects, 1) << "looked up when used";

  rig.panel->setOnMessage([&](const std::string& text) { rig.messages.push_back(text); });
  rig.panel->setOnOpen([&] { ++rig.opens; });
  // send and open are filled only from handlers present at an update, so this update is needed
  // before taking the actions again.
  rig.update(controlled());
  actions = rig.panel->model().actions();
  ASSERT_TRUE(actions.send && actions.open);
  actions.send("hi");
  actions.open();
  actions.focusText();
  EXPECT_EQ(rig.messages, std::vector<std::string>{"hi"});
  EXPECT_EQ(rig.opens, 1);
  // focusText shows on the window record as one keys count.
  EXPECT_EQ(rig.desktop->last().keys, 1);

  // Work left behind by a controller that is gone does nothing.
  auto model = rig.panel->model().shared_from_this();
  auto& record = rig.desktop->last();
  // Dropping the panel drops its window; afterwards disconnect, focusText and resized do nothing,
  // leaving disconnects at 1.
  rig.panel.reset();
  EXPECT_FALSE(record.alive);
  actions.disconnect();
  actions.focusText();
  actions.resized();
  EXPECT_EQ(rig.disconnects, 1);
}

}  // namespace
}  // namespace tessaly
