#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

#include "TessalyCore/Input/InputInjector.h"
#include "TessalyCore/Input/KeyMap.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/RecordingEventPoster.h"

using namespace tessaly;
using T = InputEventType;

namespace {

ControlMessage move(double x, double y) { return {.t = "move", .x = x, .y = y}; }
ControlMessage btn(double x, double y, int64_t b, bool down, std::optional<int64_t> n = std::nullopt,
                   std::optional<int64_t> mods = std::nullopt) {
  return {.t = "btn", .x = x, .y = y, .b = b, .down = down, .n = n, .mods = mods};
}
ControlMessage wheel(std::optional<double> dx, std::optional<double> dy) { return {.t = "wheel", .dx = dx, .dy = dy}; }
ControlMessage key(const char* code, bool down) { return {.t = "key", .down = down, .code = code}; }
ControlMessage release() { return {.t = "release"}; }

constexpr EventFlags shift = KeyMap::shift, control = KeyMap::control, option = KeyMap::option,
                     command = KeyMap::command;

InputEvent mouse(T type, Point p, int64_t button, int64_t clicks = 0, EventFlags flags = 0) {
  InputEvent e = InputEvent::mouse(type, p, button);
  e.clickState = clicks;
  e.flags = flags;
  e.userData = ownEventMarker;
  return e;
}
InputEvent keyEvent(T type, const char* code, bool down, EventFlags flags = 0, bool repeat = false) {
  InputEvent e = InputEvent::keyboard(*KeyMap::keyCode(code), code, *test::RecordingEventPoster::usualKey(code), down);
  e.type = type;
  e.flags = flags;
  e.autorepeat = repeat;
  e.userData = ownEventMarker;
  return e;
}
InputEvent scroll(int32_t vertical, int32_t horizontal, EventFlags flags = 0) {
  InputEvent e = InputEvent::scroll(vertical, horizontal);
  e.flags = flags;
  e.userData = ownEventMarker;
  return e;
}

class InputInjectorTest : public ::testing::Test {
 protected:
  std::vector<InputEvent> run(std::initializer_list<ControlMessage> commands) {
    for (const auto& c : commands) injector.handle(c);
    dispatcher.runUntilIdle();
    return poster->take();
  }

  VirtualDispatcher dispatcher;
  std::shared_ptr<test::RecordingEventPoster> poster = std::make_shared<test::RecordingEventPoster>();
  Rect bounds{0, 0, 1920, 1080};
  std::vector<Rect> screens;
  int boundsCalls = 0;
  int screensCalls = 0;
  InputInjector injector{dispatcher, poster,
                         [this] {
                           ++boundsCalls;
                           return bounds;
                         },
                         [this] {
                           ++screensCalls;
                           return screens;
                         }};
};

}  // namespace

TEST_F(InputInjectorTest, WorkIsQueuedAndRunsInArrivalOrder) {
  injector.handle(move(0, 0));
  injector.handle(move(1, 1));
  EXPECT_TRUE(poster->events().empty());
  dispatcher.runUntilIdle();
  EXPECT_EQ(poster->take(), (std::vector<InputEvent>{mouse(T::mouseMoved, {0, 0}, 0), mouse(T::mouseMoved, {1919, 1079}, 0)}));
  EXPECT_EQ(boundsCalls, 2);
  EXPECT_EQ(screensCalls, 2);
}

TEST_F(InputInjectorTest, DecodedViewerCommandsAreCarriedOut) {
  for (const char* frame : {R"({"t":"btn","x":0.5,"y":1,"b":0,"down":true,"n":7,"mods":5})",
                            R"({"t":"key","code":"KeyA","down":true,"x":3})", R"({"t":"wheel","dy":-0.5})",
                            R"({"t":"move","x":0})", R"({"t":"chat","text":"hi"})", R"({"t":"release"})"}) {
    auto message = ControlMessage::decode(frame);
    ASSERT_TRUE(message) << frame;
    injector.handle(*message);
  }
  dispatcher.runUntilIdle();
  EXPECT_EQ(poster->take(), (std::vector<InputEvent>{
                                keyEvent(T::flagsChanged, "ShiftLeft", true, shift),
                                keyEvent(T::flagsChanged, "AltLeft", true, shift | option),
                                mouse(T::leftMouseDown, {959.5, 1079}, 0, 3, shift | option),
                                keyEvent(T::flagsChanged, "AltLeft", false, shift),
                                keyEvent(T::flagsChanged, "ShiftLeft", false, 0),
                                keyEvent(T::keyDown, "KeyA", true),
                                scroll(1, 0),
                                keyEvent(T::keyUp, "KeyA", false),
                                mouse(T::leftMouseUp, {959.5, 1079}, 0),
                            }));
}

TEST_F(InputInjectorTest, ClickCountsAreLimitedToOneThroughThree) {
  struct Case {
    std::optional<int64_t> n;
    int64_t clicks;
  } cases[] = {{std::nullopt, 1}, {0, 1}, {-4, 1}, {1, 1}, {2, 2}, {3, 3}, {7, 3}, {INT64_MAX, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(run({btn(0.5, 0.5, 0, true, c.n), btn(0.5, 0.5, 0, false, c.n)}),
              (std::vector<InputEvent>{mouse(T::leftMouseDown, {959.5, 539.5}, 0, c.clicks),
                                       mouse(T::leftMouseUp, {959.5, 539.5}, 0, c.clicks)}))
        << (c.n ? std::to_string(*c.n) : "absent");
  }
}

TEST_F(InputInjectorTest, DoubleAndTripleClicksKeepTheViewersCounts) {
  auto events = run({btn(0, 0, 0, true, 1), btn(0, 0, 0, false, 1), btn(0, 0, 0, true, 2), btn(0, 0, 0, false, 2),
                     btn(0, 0, 0, true, 3), btn(0, 0, 0, false, 3)});
  std::vector<InputEvent> expected;
  for (int64_t n : {1, 2, 3}) {
    expected.push_back(mouse(T::leftMouseDown, {0, 0}, 0, n));
    expected.push_back(mouse(T::leftMouseUp, {0, 0}, 0, n));
  }
  EXPECT_EQ(events, expected);
}

TEST_F(InputInjectorTest, ButtonsMapToTheirEventsAndUnknownButtonsChangeNothing) {
  EXPECT_EQ(run({btn(0, 0, 1, true), btn(0, 0, 1, false), btn(0, 0, 2, true), btn(0, 0, 2, false)}),
            (std::vector<InputEvent>{mouse(T::otherMouseDown, {0, 0}, 2, 1), mouse(T::otherMouseUp, {0, 0}, 2, 1),
                                     mouse(T::rightMouseDown, {0, 0}, 1, 1), mouse(T::rightMouseUp, {0, 0}, 1, 1)}));
  // Out of range: nothing posted, nothing held, the last point unchanged.
  EXPECT_TRUE(run({move(1, 1), btn(0, 0, 3, true), btn(0, 0, -1, true)}).size() == 1);
  EXPECT_EQ(run({move(0.5, 0), release()}), (std::vector<InputEvent>{mouse(T::mouseMoved, {959.5, 0}, 0)}));
}

TEST_F(InputInjectorTest, CommandsMissingAMemberOrOfAnotherKindAreIgnored) {
  EXPECT_TRUE(run({{.t = "move", .x = 0.5},
                   {.t = "move", .y = 0.5},
                   {.t = "btn", .x = 0, .y = 0, .down = true},
                   {.t = "btn", .x = 0, .y = 0, .b = 0},
                   {.t = "btn", .y = 0, .b = 0, .down = true},
                   {.t = "key", .code = "KeyA"},
                   {.t = "key", .down = true},
                   {.t = "key", .down = true, .code = "CapsLock"},
                   {.t = "chat", .x = 0, .y = 0},
                   {.t = "Move", .x = 0, .y = 0}})
                  .empty());
  EXPECT_EQ(boundsCalls, 0);
}

TEST_F(InputInjectorTest, MovesDragWithTheHeldButtonLeftFirst) {
  struct Case {
    std::vector<int64_t> held;
    T type;
    int64_t button;
  } cases[] = {
      {{}, T::mouseMoved, 0},
      {{0}, T::leftMouseDragged, 0},
      {{2}, T::rightMouseDragged, 1},
      {{1}, T::otherMouseDragged, 2},
      {{0, 2}, T::leftMouseDragged, 0},
      {{2, 1}, T::otherMouseDragged, 2},
      {{2, 1, 0}, T::leftMouseDragged, 0},
  };
  for (const auto& c : cases) {
    for (int64_t b : c.held) injector.handle(btn(0, 0, b, true));
    dispatcher.runUntilIdle();
    poster->take();
    EXPECT_EQ(run({move(0.25, 1)}), (std::vector<InputEvent>{mouse(c.type, {1919 * 0.25, 1079}, c.button)}))
        << c.held.size() << " held";
    for (int64_t b : c.held) injector.handle(btn(0, 0, b, false));
    dispatcher.runUntilIdle();
    poster->take();
  }
}

TEST_F(InputInjectorTest, ADragPressesMovesAndReleasesWithTheButton) {
  EXPECT_EQ(run({move(0.1, 0.1), btn(0.1, 0.1, 0, true), move(0.2, 0.3), move(0.5, 0.5), btn(0.5, 0.5, 0, false),
                 move(0.6, 0.5)}),
            (std::vector<InputEvent>{
                mouse(T::mouseMoved, {191.9, 107.9}, 0),
                mouse(T::leftMouseDown, {191.9, 107.9}, 0, 1),
                mouse(T::leftMouseDragged, {383.8, 323.7}, 0),
                mouse(T::leftMouseDragged, {959.5, 539.5}, 0),
                mouse(T::leftMouseUp, {959.5, 539.5}, 0, 1),
                mouse(T::mouseMoved, {1151.3999999999999, 539.5}, 0),
            }));
}

TEST_F(InputInjectorTest, WheelDeltasAreRoundedLimitedAndNegated) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> dx, dy;
    int32_t vertical, horizontal;
  } cases[] = {
      {std::nullopt, 2500.4, -2000, 0}, {std::nullopt, -0.5, 1, 0}, {std::nullopt, nan, 0, 0},
      {std::nullopt, std::nullopt, 0, 0}, {1.5, std::nullopt, 0, -2}, {-2.5, 2.5, -3, 3},
      {-inf, inf, 0, 0},                {0.49, -0.49, 0, 0},        {-3000, -1999.6, 2000, 2000},
      {120, 100, -100, -120},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run({wheel(c.dx, c.dy)}), (std::vector<InputEvent>{scroll(c.vertical, c.horizontal)}));
  }
  EXPECT_EQ(run({key("ShiftLeft", true), wheel(0, 10)})[1], scroll(-10, 0, shift));
}

TEST_F(InputInjectorTest, ModifierKeysPostFlagsChangedWithTheNewFlags) {
  EXPECT_EQ(run({key("ShiftLeft", true), key("KeyA", true), key("KeyA", true), key("KeyA", false),
                 key("ShiftRight", true), key("ShiftLeft", false), key("KeyB", true), key("ShiftRight", false),
                 key("KeyB", false)}),
            (std::vector<InputEvent>{
                keyEvent(T::flagsChanged, "ShiftLeft", true, shift),
                keyEvent(T::keyDown, "KeyA", true, shift),
                keyEvent(T::keyDown, "KeyA", true, shift, true),
                keyEvent(T::keyUp, "KeyA", false, shift),
                keyEvent(T::flagsChanged, "ShiftRight", true, shift),
                keyEvent(T::flagsChanged, "ShiftLeft", false, shift),
                keyEvent(T::keyDown, "KeyB", true, shift),
                keyEvent(T::flagsChanged, "ShiftRight", false, 0),
                keyEvent(T::keyUp, "KeyB", false, 0),
            }));
}

TEST_F(InputInjectorTest, ChordsCarryEveryHeldModifierAndTheKeysExtraFlags) {
  EXPECT_EQ(run({key("ControlLeft", true), key("AltRight", true), key("MetaLeft", true), key("ArrowUp", true),
                 key("ArrowUp", false), key("Delete", true), key("MetaLeft", false), key("Delete", false),
                 key("KeyZ", false)}),
            (std::vector<InputEvent>{
                keyEvent(T::flagsChanged, "ControlLeft", true, control),
                keyEvent(T::flagsChanged, "AltRight", true, control | option),
                keyEvent(T::flagsChanged, "MetaLeft", true, control | option | command),
                keyEvent(T::keyDown, "ArrowUp", true, control | option | command | 0xA00000),
                keyEvent(T::keyUp, "ArrowUp", false, control | option | command | 0xA00000),
                keyEvent(T::keyDown, "Delete", true, control | option | command | 0x800000),
                keyEvent(T::flagsChanged, "MetaLeft", false, control | option),
                keyEvent(T::keyUp, "Delete", false, control | option | 0x800000),
                // Released without having been pressed: the release still goes out.
                keyEvent(T::keyUp, "KeyZ", false, control | option),
            }));
}

// Modifier flags are key state on the desktop: the modifier keys are brought
// in line with a masked event around it and put back after it.
TEST_F(InputInjectorTest, AButtonsMaskStandsForThatEventOnly) {
  auto events = run({key("ControlLeft", true), btn(0, 0, 0, true, 1, 5), btn(0, 0, 0, false, 1, 0),
                     btn(0, 0, 2, true, 1), move(0, 0)});
  EXPECT_EQ(events, (std::vector<InputEvent>{
                        keyEvent(T::flagsChanged, "ControlLeft", true, control),
                        keyEvent(T::flagsChanged, "ShiftLeft", true, control | shift),
                        keyEvent(T::flagsChanged, "ControlLeft", false, shift),
                        keyEvent(T::flagsChanged, "AltLeft", true, shift | option),
                        mouse(T::leftMouseDown, {0, 0}, 0, 1, shift | option),
                        keyEvent(T::flagsChanged, "AltLeft", false, shift),
                        keyEvent(T::flagsChanged, "ShiftLeft", false, 0),
                        keyEvent(T::flagsChanged, "ControlLeft", true, control),
                        keyEvent(T::flagsChanged, "ControlLeft", false, 0),
                        mouse(T::leftMouseUp, {0, 0}, 0, 1, 0),
                        keyEvent(T::flagsChanged, "ControlLeft", true, control),
                        mouse(T::rightMouseDown, {0, 0}, 1, 1, control),
                        mouse(T::rightMouseDragged, {0, 0}, 1, 0, control),
                    }));
  EXPECT_EQ(poster->keysDown(), (std::set<DesktopKey>{*test::RecordingEventPoster::usualKey("ControlLeft")}));
}

TEST_F(InputInjectorTest, ReleaseLetsGoOfKeysLastPressedFirstThenButtonsAtTheLastPoint) {
  run({key("ShiftLeft", true), key("KeyA", true), btn(0.5, 0.5, 0, true), move(1, 0)});
  EXPECT_EQ(run({release()}), (std::vector<InputEvent>{
                                  keyEvent(T::keyUp, "KeyA", false, shift),
                                  keyEvent(T::flagsChanged, "ShiftLeft", false, 0),
                                  mouse(T::leftMouseUp, {1919, 0}, 0, 0, 0),
                              }));
  // Nothing is held any more.
  EXPECT_TRUE(run({release()}).empty());
  EXPECT_EQ(run({move(0, 0)}), (std::vector<InputEvent>{mouse(T::mouseMoved, {0, 0}, 0)}));
}

TEST_F(InputInjectorTest, ReleaseAllFromTheOwnerEmptiesEveryHeldKeyAndButton) {
  run({key("MetaLeft", true), key("ShiftRight", true), key("KeyC", true), key("Digit5", true),
       btn(0, 0.5, 2, true), btn(0, 0.5, 1, true), btn(0, 0.5, 0, true), move(0.5, 0.5)});
  injector.releaseAll();
  dispatcher.runUntilIdle();
  EXPECT_EQ(poster->take(), (std::vector<InputEvent>{
                                keyEvent(T::keyUp, "Digit5", false, command | shift),
                                keyEvent(T::keyUp, "KeyC", false, command | shift),
                                keyEvent(T::flagsChanged, "ShiftRight", false, command),
                                keyEvent(T::flagsChanged, "MetaLeft", false, 0),
                                mouse(T::leftMouseUp, {959.5, 539.5}, 0),
                                mouse(T::otherMouseUp, {959.5, 539.5}, 2),
                                mouse(T::rightMouseUp, {959.5, 539.5}, 1),
                            }));
  EXPECT_EQ(run({key("KeyC", true)}), (std::vector<InputEvent>{keyEvent(T::keyDown, "KeyC", true)}));
}

TEST_F(InputInjectorTest, AnEventThatCannotBeMadeDoesNotStopTheReleaseOfTheRest) {
  run({key("ShiftLeft", true), key("KeyA", true), btn(0, 0, 0, true)});
  poster->refuseWhen([](const InputEvent& e) { return e.code == "KeyA"; });
  EXPECT_EQ(run({release()}), (std::vector<InputEvent>{keyEvent(T::flagsChanged, "ShiftLeft", false, 0),
                                                       mouse(T::leftMouseUp, {0, 0}, 0)}));
  EXPECT_EQ(run({key("KeyB", true)}), (std::vector<InputEvent>{keyEvent(T::keyDown, "KeyB", true)}));
}

TEST_F(InputInjectorTest, StateChangesStayWhenTheEventCannotBeMade) {
  poster->refuseWhen([](const InputEvent& e) { return e.type == T::leftMouseDown; });
  EXPECT_TRUE(run({btn(0, 0, 0, true)}).empty());
  EXPECT_EQ(run({move(0, 0)}), (std::vector<InputEvent>{mouse(T::leftMouseDragged, {0, 0}, 0)}));
}

TEST_F(InputInjectorTest, WithoutAPosterCommandsStillTrackWhatIsHeld) {
  InputInjector bare(dispatcher, nullptr, [] { return Rect{0, 0, 10, 10}; }, [] { return std::vector<Rect>{}; });
  bare.handle(key("ShiftLeft", true));
  bare.handle(move(0.5, 0.5));
  bare.releaseAll();
  dispatcher.runUntilIdle();
  EXPECT_TRUE(poster->events().empty());
}

// All screens shown: a 2560x1440 screen and a 1920x1080 screen to its right,
// tops aligned; the viewer's picture spans their union.
TEST_F(InputInjectorTest, PointsMapAcrossTwoScreensOfDifferentSizes) {
  bounds = {0, 0, 4480, 1440};
  screens = {{0, 0, 2560, 1440}, {2560, 0, 1920, 1080}};
  struct Case {
    double x, y;
    Point expected;
  } cases[] = {
      {0, 0, {0, 0}},
      {1, 0, {4479, 0}},
      {0, 1, {0, 1439}},
      {2559.0 / 4479, 1, {2559, 1439}},
      // Beside the shorter screen: onto its bottom edge, or the taller one's right edge.
      {1, 1, {4479, 1079}},
      {3000.0 / 4479, 1300.0 / 1439, {3000, 1079}},
      {2600.0 / 4479, 1430.0 / 1439, {2559, 1430}},
      {4000.0 / 4479, 500.0 / 1439, {4000, 500}},
  };
  for (const auto& c : cases) {
    auto events = run({move(c.x, c.y), btn(c.x, c.y, 0, true), btn(c.x, c.y, 0, false)});
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events) {
      EXPECT_NEAR(e.location.x, c.expected.x, 1e-9) << c.x << "," << c.y;
      EXPECT_NEAR(e.location.y, c.expected.y, 1e-9) << c.x << "," << c.y;
    }
  }
  // Only the picture of one screen shown: no clamping, its own bounds.
  bounds = {2560, 0, 1920, 1080};
  screens.clear();
  EXPECT_EQ(run({move(0, 1)}), (std::vector<InputEvent>{mouse(T::mouseMoved, {2560, 1079}, 0)}));
}

namespace {

// A change of the desktop's keyboard layout, at its place among the commands.
ControlMessage layoutChange() { return {.t = "(layout change)"}; }

// After a layout change every key gives another desktop key.
std::optional<DesktopKey> changedKey(std::string_view code, bool) {
  auto usual = test::RecordingEventPoster::usualKey(code);
  if (!usual) return std::nullopt;
  return *usual + 100;
}

std::set<DesktopKey> usualKeys(std::initializer_list<const char*> codes) {
  std::set<DesktopKey> keys;
  for (const char* code : codes) keys.insert(*test::RecordingEventPoster::usualKey(code));
  return keys;
}

}  // namespace

// Whatever the viewer did, the desktop holds exactly what the viewer still
// holds, and after release-all nothing, with no modifier flags left over.
TEST(InputInjectorHeldInputTest, NoModifierKeyIsLeftDownOnTheDesktop) {
  struct Case {
    const char* name;
    std::vector<ControlMessage> commands;
    std::set<DesktopKey> keysDown;
    std::set<int64_t> buttonsDown;
  } cases[] = {
      {"a chord let go in the order it was built",
       {key("ShiftLeft", true), key("KeyA", true), key("ShiftLeft", false), key("KeyA", false)}, {}, {}},
      {"both shift keys down, one let go",
       {key("ShiftLeft", true), key("ShiftRight", true), key("ShiftLeft", false)}, usualKeys({"ShiftRight"}), {}},
      {"a modifier pressed twice and let go once",
       {key("ControlLeft", true), key("ControlLeft", true), key("ControlLeft", false)}, {}, {}},
      {"a modifier let go that was never pressed, beside its twin",
       {key("ShiftRight", true), key("ShiftLeft", false)}, usualKeys({"ShiftRight"}), {}},
      {"an unmasked click while control is held",
       {key("ControlLeft", true), btn(0, 0, 0, true, 1, 0), btn(0, 0, 0, false, 1, 0)}, usualKeys({"ControlLeft"}), {}},
      {"a click masked with every modifier",
       {btn(0, 0, 0, true, 1, 15), btn(0, 0, 0, false, 1, 15)}, {}, {}},
      {"a masked press and an unmasked release",
       {btn(0, 0, 2, true, 1, 1), btn(0, 0, 2, false)}, {}, {}},
      {"a masked press left held",
       {key("MetaLeft", true), btn(0, 0, 1, true, 1, 2), move(1, 1)}, usualKeys({"MetaLeft"}), {2}},
      {"the viewer's release command",
       {key("AltRight", true), key("MetaLeft", true), key("KeyQ", true), btn(0, 0, 0, true), release()}, {}, {}},
      {"a layout change between press and release",
       {key("ShiftLeft", true), key("KeyA", true), layoutChange(), key("KeyA", true), key("KeyA", false),
        key("ShiftLeft", false)},
       {}, {}},
      {"a layout change with keys left held",
       {key("AltRight", true), key("KeyE", true), layoutChange(), key("KeyE", true), btn(0, 0, 2, true)},
       usualKeys({"AltRight", "KeyE"}), {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualDispatcher dispatcher;
    auto poster = std::make_shared<test::RecordingEventPoster>();
    InputInjector injector(dispatcher, poster, [] { return Rect{0, 0, 100, 100}; }, [] { return std::vector<Rect>{}; });
    for (const auto& command : c.commands) {
      dispatcher.runUntilIdle();
      if (command.t == layoutChange().t) {
        poster->lookUpKeysWith(changedKey);
      } else {
        injector.handle(command);
      }
    }
    dispatcher.runUntilIdle();
    EXPECT_EQ(poster->keysDown(), c.keysDown);
    EXPECT_EQ(poster->buttonsDown(), c.buttonsDown);

    injector.releaseAll();
    dispatcher.runUntilIdle();
    EXPECT_TRUE(poster->keysDown().empty());
    EXPECT_TRUE(poster->buttonsDown().empty());
    poster->take();
    injector.handle(move(0, 0));
    dispatcher.runUntilIdle();
    EXPECT_EQ(poster->take(), (std::vector<InputEvent>{mouse(T::mouseMoved, {0, 0}, 0)}));
  }
}

TEST_F(InputInjectorTest, AKeyGoesUpOnTheDesktopKeyItWentDownOn) {
  run({key("KeyY", true)});
  poster->lookUpKeysWith(changedKey);
  auto events = run({key("KeyY", true), key("KeyY", false), key("KeyZ", true)});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].desktopKey, *test::RecordingEventPoster::usualKey("KeyY"));
  EXPECT_TRUE(events[0].autorepeat);
  EXPECT_EQ(events[1].desktopKey, *test::RecordingEventPoster::usualKey("KeyY"));
  // A key pressed after the change goes by the new layout.
  EXPECT_EQ(events[2].desktopKey, *changedKey("KeyZ", true));
}

TEST_F(InputInjectorTest, AKeyTheDesktopCannotTypeIsHeldByTheViewerOnly) {
  // Only a key that is pressed may bind a spare key; a release never does.
  std::vector<std::pair<std::string, bool>> asked;
  poster->lookUpKeysWith([&](std::string_view code, bool mayBind) -> std::optional<DesktopKey> {
    asked.emplace_back(code, mayBind);
    if (code == "ShiftLeft" || code == "KeyJ") return std::nullopt;
    return test::RecordingEventPoster::usualKey(code);
  });
  // The press of ShiftLeft cannot be made, yet the viewer holds Shift: the
  // next key carries it, and no stand-in can be found for it either.
  EXPECT_EQ(run({key("ShiftLeft", true), key("KeyJ", true), key("KeyB", true), key("KeyJ", false)}),
            (std::vector<InputEvent>{keyEvent(T::keyDown, "KeyB", true, shift)}));
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{
                       {"ShiftLeft", true}, {"KeyJ", true}, {"KeyB", true}, {"ShiftLeft", false}, {"KeyJ", false}}));
  EXPECT_EQ(run({release()}), (std::vector<InputEvent>{keyEvent(T::keyUp, "KeyB", false, shift)}));
  EXPECT_TRUE(poster->keysDown().empty());
}

TEST_F(InputInjectorTest, AModifierTheDesktopMissedGoesDownWhenPressedAgain) {
  int refusals = 1;
  poster->refuseWhen([&](const InputEvent& e) { return e.code == "ShiftLeft" && e.keyDown && refusals-- > 0; });
  EXPECT_TRUE(run({key("ShiftLeft", true)}).empty());
  EXPECT_EQ(run({key("ShiftLeft", true), key("ShiftLeft", true)}),
            (std::vector<InputEvent>{keyEvent(T::flagsChanged, "ShiftLeft", true, shift),
                                     keyEvent(T::flagsChanged, "ShiftLeft", true, shift, true)}));
  EXPECT_EQ(poster->keysDown(), usualKeys({"ShiftLeft"}));
  // Down on the desktop, so the next key needs no stand-in.
  EXPECT_EQ(run({key("KeyA", true)}), (std::vector<InputEvent>{keyEvent(T::keyDown, "KeyA", true, shift)}));
}

TEST(InputInjectorLifetimeTest, WhatIsHeldIsLetGoOfWhenTheInjectorGoes) {
  VirtualDispatcher dispatcher;
  auto poster = std::make_shared<test::RecordingEventPoster>();
  {
    InputInjector injector(dispatcher, poster, [] { return Rect{0, 0, 10, 10}; }, [] { return std::vector<Rect>{}; });
    injector.handle(key("ControlLeft", true));
    injector.handle(btn(0.5, 0.5, 0, true));
    dispatcher.runUntilIdle();
    // Still queued when the injector goes: dropped.
    injector.handle(key("KeyA", true));
  }
  dispatcher.runUntilIdle();
  EXPECT_TRUE(poster->keysDown().empty());
  EXPECT_TRUE(poster->buttonsDown().empty());
  auto events = poster->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].type, T::flagsChanged);
  EXPECT_EQ(events[3].type, T::leftMouseUp);
}

TEST_F(InputInjectorTest, TypingGoesCharacterByCharacterAndViewerInputWaitsForIt) {
  using namespace std::chrono_literals;
  auto typed = [](char32_t c, bool down) {
    InputEvent e = InputEvent::typed(c, down);
    e.userData = ownEventMarker;
    return e;
  };
  std::optional<bool> done;
  std::optional<Duration> doneAt;
  injector.type({U"a", U"\U0001F1E9\U0001F1EA"}, 12ms, 80ms, [&](bool posted) {
    done = posted;
    doneAt = dispatcher.elapsed();
  });
  dispatcher.runUntilIdle();
  injector.handle(key("KeyX", true));
  injector.type({U"b"}, 12ms, 80ms, nullptr);
  dispatcher.runAll();

  EXPECT_EQ(done, true);
  EXPECT_EQ(doneAt, 12ms + 12ms + 80ms);
  const std::vector<InputEvent> expected{
      typed(U'a', true),         typed(U'a', false),         typed(U'\U0001F1E9', true),
      typed(U'\U0001F1E9', false), typed(U'\U0001F1EA', true), typed(U'\U0001F1EA', false),
      keyEvent(T::keyDown, "Enter", true), keyEvent(T::keyUp, "Enter", false),
      // Then what came meanwhile, in order.
      keyEvent(T::keyDown, "KeyX", true), typed(U'b', true), typed(U'b', false),
      keyEvent(T::keyDown, "Enter", true), keyEvent(T::keyUp, "Enter", false)};
  EXPECT_EQ(poster->take(), expected);

  // A desktop that refuses an event: typing reports it.
  poster->refuseWhen([](const InputEvent& e) { return e.character == U'c'; });
  injector.type({U"c"}, 12ms, 80ms, [&](bool posted) { done = posted; });
  dispatcher.runAll();
  EXPECT_EQ(done, false);
}
