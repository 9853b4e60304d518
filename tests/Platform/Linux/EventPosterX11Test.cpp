#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "TessalyCore/Input/InputInjector.h"
#include "TessalyLinux/EventPosterX11.h"
#include "TessalyCore/Support/AsioDispatcher.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/XvfbServer.h"
#include "XEventClient.h"

using namespace tessaly;
using Events = std::vector<std::string>;

namespace {

ControlMessage move(double x, double y) { return {.t = "move", .x = x, .y = y}; }
ControlMessage btn(double x, double y, int64_t b, bool down, std::optional<int64_t> n = std::nullopt,
                   std::optional<int64_t> mods = std::nullopt) {
  return {.t = "btn", .x = x, .y = y, .b = b, .down = down, .n = n, .mods = mods};
}
ControlMessage wheel(double dx, double dy) { return {.t = "wheel", .dx = dx, .dy = dy}; }
ControlMessage key(const char* code, bool down) { return {.t = "key", .down = down, .code = code}; }

// One X server of 3840x1080 split into two monitors; the viewer sees the
// right one, so its coordinates map to x 1920 ... 3839.
class EventPosterX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.ok()) TESSALY_SKIP_WITHOUT("no private X server: " + server.error());
    client = std::make_unique<test::XEventClient>(server.display());
    ASSERT_TRUE(client->ok());
    poster = EventPosterX11::open(server.display());
    ASSERT_TRUE(poster);
    injector = std::make_unique<InputInjector>(
        dispatcher, poster, [] { return Rect{1920, 0, 1920, 1080}; }, [] { return std::vector<Rect>{}; });
  }

  void send(std::initializer_list<ControlMessage> commands) {
    for (const auto& c : commands) injector->handle(c);
  }

  // The next `count` events the client sees, then proof that nothing else
  // came: a key pressed and released last (leaving the pointer and what is
  // held alone) must be the very next pair of events.
  Events receive(size_t count) {
    Events events;
    while (events.size() < count) {
      auto event = client->next();
      if (!event) break;
      events.push_back(*event);
    }
    send({key("F20", true), key("F20", false)});
    auto down = client->next().value_or("nothing");
    EXPECT_EQ(down.rfind("key-down ", 0), 0u) << "an event more than expected came first: " << down;
    auto up = client->next().value_or("nothing");
    EXPECT_EQ(up.rfind("key-up ", 0), 0u) << "an event more than expected came first: " << up;
    return events;
  }

  test::XvfbServer server{3840, 1080, true};
  AsioDispatcher dispatcher{2};
  std::unique_ptr<test::XEventClient> client;
  std::shared_ptr<EventPoster> poster;
  std::unique_ptr<InputInjector> injector;
};

}  // namespace

TEST_F(EventPosterX11Test, MovesAndClicksLandWhereTheViewerPointed) {
  send({move(0.25, 0.5), btn(0.5, 0.5, 0, true, 1), btn(0.5, 0.5, 0, false, 1), btn(0.5, 0.5, 0, true, 2),
        btn(0.5, 0.5, 0, false, 2), btn(1, 1, 2, true), btn(1, 1, 2, false), btn(0, 0, 1, true), btn(0, 0, 1, false)});
  EXPECT_EQ(receive(12), (Events{
                             "move 2399,539",
                             "move 2879,539",
                             "press 1 at 2879,539",
                             "release 1 at 2879,539 [button1]",
                             "press 1 at 2879,539",
                             "release 1 at 2879,539 [button1]",
                             "move 3839,1079",
                             "press 3 at 3839,1079",
                             "release 3 at 3839,1079 [button3]",
                             "move 1920,0",
                             "press 2 at 1920,0",
                             "release 2 at 1920,0 [button2]",
                         }));
}

TEST_F(EventPosterX11Test, DragsCarryTheButtonAndAMaskedClickHoldsItsModifiersForThatClickOnly) {
  send({btn(0.1, 0.1, 0, true), move(0.2, 0.3), btn(0.2, 0.3, 0, false), btn(0.5, 0.5, 0, true, 1, 1),
        btn(0.5, 0.5, 0, false, 1, 1), move(0.5, 0.6)});
  EXPECT_EQ(receive(12), (Events{
                             "move 2111,107",
                             "press 1 at 2111,107",
                             "move 2303,323 [button1]",
                             "release 1 at 2303,323 [button1]",
                             "key-down Shift_L",
                             "move 2879,539 [shift]",
                             "press 1 at 2879,539 [shift]",
                             "key-up Shift_L [shift button1]",
                             "key-down Shift_L [button1]",
                             "release 1 at 2879,539 [shift button1]",
                             "key-up Shift_L [shift]",
                             "move 2879,647",
                         }));
}

TEST_F(EventPosterX11Test, WheelPixelsBecomeWheelSteps) {
  // 250 pixels down: two steps, 50 carried; 50 more: one; then 120 up and
  // 100 left: one step each.
  send({move(0.5, 0.5), wheel(0, 250), wheel(0, 50), wheel(0, -120), wheel(-100, 0), wheel(0, 0)});
  EXPECT_EQ(receive(11), (Events{
                             "move 2879,539",
                             "press 5 at 2879,539",
                             "release 5 at 2879,539",
                             "press 5 at 2879,539",
                             "release 5 at 2879,539",
                             "press 5 at 2879,539",
                             "release 5 at 2879,539",
                             "press 4 at 2879,539",
                             "release 4 at 2879,539",
                             "press 6 at 2879,539",
                             "release 6 at 2879,539",
                         }));
}

TEST_F(EventPosterX11Test, TypingAndChordsReachTheFocusedWindow) {
  send({key("ShiftLeft", true), key("KeyH", true), key("KeyH", false), key("ShiftLeft", false), key("KeyI", true),
        key("KeyI", false), key("ShiftRight", true), key("Digit1", true), key("Digit1", false),
        key("ShiftRight", false), key("ControlLeft", true), key("KeyA", true), key("KeyA", false),
        key("ControlLeft", false), key("MetaLeft", true), key("ArrowUp", true), key("ArrowUp", false),
        key("MetaLeft", false), key("KeyA", true), key("KeyA", true), key("KeyA", false), key("CapsLock", true)});
  EXPECT_EQ(receive(22), (Events{
                             "key-down Shift_L",
                             "key-down H [shift]",
                             "key-up H [shift]",
                             "key-up Shift_L [shift]",
                             "key-down i",
                             "key-up i",
                             "key-down Shift_R",
                             "key-down exclam [shift]",
                             "key-up exclam [shift]",
                             "key-up Shift_R [shift]",
                             "key-down Control_L",
                             "key-down a [control]",
                             "key-up a [control]",
                             "key-up Control_L [control]",
                             "key-down Super_L",
                             "key-down Up [super]",
                             "key-up Up [super]",
                             "key-up Super_L [super]",
                             "key-down a",
                             "key-up a",
                             "key-down a",
                             "key-up a",
                         }));
}

TEST_F(EventPosterX11Test, ReleaseAllLetsGoOfKeysFirstThenButtonsAtTheLastPoint) {
  send({key("ShiftLeft", true), key("KeyA", true), btn(0.5, 0.5, 0, true), move(1, 0)});
  EXPECT_EQ(receive(5), (Events{
                            "key-down Shift_L",
                            "key-down A [shift]",
                            "move 2879,539 [shift]",
                            "press 1 at 2879,539 [shift]",
                            "move 3839,0 [shift button1]",
                        }));
  injector->releaseAll();
  EXPECT_EQ(receive(3), (Events{
                            "key-up A [shift button1]",
                            "key-up Shift_L [shift button1]",
                            "release 1 at 3839,0 [button1]",
                        }));
}

TEST_F(EventPosterX11Test, KeysGoByPhysicalPositionAndMissingSymbolsGetASpareKeycode) {
  // A layout that puts "q" where US keyboards have "a": the viewer's KeyA
  // is that key, so the desktop types "q".
  client->setSymbol(38, 'q');
  // A layout that leaves the F13 key without symbols: F13 still arrives,
  // through a spare keycode bound to it, which is unbound once the poster
  // goes.
  client->setSymbol(191, 0);
  send({key("KeyA", true), key("KeyA", false)});
  EXPECT_EQ(receive(2), (Events{"key-down q", "key-up q"}));
  send({key("F13", true), key("F13", false), key("F13", true)});
  EXPECT_EQ(client->next().value_or("nothing"), "key-down F13");
  unsigned spare = client->lastKeycode();
  EXPECT_NE(spare, 191u);
  EXPECT_EQ(client->next().value_or("nothing"), "key-up F13");
  EXPECT_EQ(client->next().value_or("nothing"), "key-down F13");
  EXPECT_EQ(client->lastKeycode(), spare);
  EXPECT_THAT(client->symbolsOf(spare), ::testing::MatchesRegex("F13(,F13)*"));

  injector.reset();
  dispatcher.shutdown();
  poster.reset();
  // The injector let go of the key on its way out, before the poster went.
  // (The binding goes right after, so the client may already read the key
  // without its symbol.)
  EXPECT_THAT(client->next().value_or("nothing"), ::testing::StartsWith("key-up "));
  EXPECT_EQ(client->lastKeycode(), spare);
  EXPECT_EQ(client->symbolsOf(spare), "");
}

TEST_F(EventPosterX11Test, ADisplayWithXTestIsReportedAvailable) {
  EXPECT_TRUE(EventPosterX11::isAvailable(server.display()));
  EXPECT_FALSE(EventPosterX11::isAvailable(":4095"));
  EXPECT_EQ(EventPosterX11::open(":4095"), nullptr);
}

namespace {

// A private X server with the German layout loaded, a client window that
// reads what arrives, and an injector over the whole screen.
class EventPosterX11GermanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.ok()) TESSALY_SKIP_WITHOUT("no private X server: " + server.error());
    if (std::system("command -v setxkbmap >/dev/null 2>&1") != 0) TESSALY_SKIP_WITHOUT("setxkbmap is not installed");
    ASSERT_EQ(std::system(("setxkbmap -display " + server.display() + " -layout de").c_str()), 0);
    client = std::make_unique<test::XEventClient>(server.display());
    ASSERT_TRUE(client->ok());
    poster = EventPosterX11::open(server.display());
    ASSERT_TRUE(poster);
    injector = std::make_unique<InputInjector>(
        dispatcher, poster, [] { return Rect{0, 0, 1920, 1080}; }, [] { return std::vector<Rect>{}; });
  }

  void send(std::initializer_list<ControlMessage> commands) {
    for (const auto& c : commands) injector->handle(c);
  }

  // The characters typed by the next `count` events.
  std::string typed(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      auto event = client->next();
      if (!event) return text + "(nothing more came)";
      if (event->rfind("key-down ", 0) == 0) text += client->lastText();
    }
    return text;
  }

  test::XvfbServer server;
  AsioDispatcher dispatcher{2};
  std::unique_ptr<test::XEventClient> client;
  std::shared_ptr<EventPoster> poster;
  std::unique_ptr<InputInjector> injector;
};

}  // namespace

// A German viewer's keys name positions: its z sits where US keyboards have
// y, its y where they have z, @ is AltGr with Q, and ü is right of P.
TEST_F(EventPosterX11GermanTest, TypedCharactersArriveAsTheGermanKeysSay) {
  send({key("KeyY", true), key("KeyY", false), key("KeyZ", true), key("KeyZ", false), key("AltRight", true),
        key("KeyQ", true), key("KeyQ", false), key("AltRight", false), key("BracketLeft", true),
        key("BracketLeft", false), key("ShiftLeft", true), key("KeyY", true), key("KeyY", false),
        key("ShiftLeft", false)});
  EXPECT_EQ(typed(14), "zy@üZ");
}

TEST_F(EventPosterX11GermanTest, AfterReleaseAllTheServerHoldsNoKeyAndNoButton) {
  // Events arrive in the order posted, so once the client has the last one
  // the server has taken every event before it.
  auto readUntil = [&](const std::string& prefix) {
    std::vector<std::string> seen;
    while (seen.size() < 40) {
      auto event = client->next();
      if (!event) break;
      seen.push_back(*event);
      if (event->rfind(prefix, 0) == 0) return;
    }
    ADD_FAILURE() << "no \"" << prefix << "\" among " << ::testing::PrintToString(seen);
  };
  send({key("ShiftLeft", true), key("AltRight", true), key("KeyQ", true), key("ControlRight", true),
        key("Digit7", true), btn(0.5, 0.5, 0, true), btn(0.5, 0.5, 1, true)});
  readUntil("press 2 ");
  EXPECT_EQ(client->keysDown().size(), 5u);
  EXPECT_EQ(client->buttonsDown(), (std::vector<unsigned>{1, 2}));

  injector->releaseAll();
  readUntil("release 2 ");
  EXPECT_TRUE(client->keysDown().empty()) << ::testing::PrintToString(client->keysDown());
  EXPECT_TRUE(client->buttonsDown().empty()) << ::testing::PrintToString(client->buttonsDown());
}

TEST(EventPosterX11ServerGone, PostingFailsFromThenOnAndTheProcessLivesOn) {
  auto server = std::make_unique<test::XvfbServer>(640, 480);
  if (!server->ok()) TESSALY_SKIP_WITHOUT(server->error());
  auto poster = EventPosterX11::open(server->display());
  ASSERT_TRUE(poster);
  const auto move = InputEvent::mouse(InputEventType::mouseMoved, {10, 10}, 0);
  EXPECT_TRUE(poster->post(move));
  auto a = poster->keyFor("KeyA", false);
  ASSERT_TRUE(a);
  EXPECT_TRUE(poster->post(InputEvent::keyboard(0, "KeyA", *a, true)));
  server.reset();  // the server ends
  EXPECT_FALSE(poster->post(move));
  EXPECT_FALSE(poster->post(InputEvent::keyboard(0, "KeyA", *a, false)));
  EXPECT_FALSE(poster->keyFor("KeyB", true));
  poster.reset();
}

namespace {

// The character a keysym stands for: Latin-1 keysyms are their own code,
// Unicode keysyms carry theirs; 0 for others.
char32_t characterOf(unsigned long keysym) {
  if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) return static_cast<char32_t>(keysym);
  if (keysym >= 0x1000100 && keysym <= 0x110ffff) return static_cast<char32_t>(keysym - 0x1000000);
  return 0;
}

}  // namespace

TEST_F(EventPosterX11Test, TypedCharactersArriveExactlyWithoutAModifier) {
  // Lower and upper case, shifted symbols, Latin-1, Cyrillic, an emoji
  // outside the basic plane, a flag of two scalars.
  const std::u32string text = U"aZ!~é€Жж😀\U0001F1E9\U0001F1EA";
  std::vector<std::u32string> characters;
  for (char32_t c : std::u32string(U"aZ!~é€Жж😀")) characters.push_back(std::u32string(1, c));
  characters.push_back(U"\U0001F1E9\U0001F1EA");
  std::promise<bool> typed;
  injector->type(characters, std::chrono::milliseconds(12), std::chrono::milliseconds(80),
                 [&](bool posted) { typed.set_value(posted); });
  ASSERT_TRUE(typed.get_future().get());

  std::u32string arrived;
  for (size_t i = 0; i < 2 * text.size() + 2; ++i) {
    auto event = client->next();
    ASSERT_TRUE(event);
    if (event->rfind("key-down ", 0) != 0) continue;
    EXPECT_EQ(event->find('['), std::string::npos) << *event;
    if (event->rfind("key-down Return", 0) == 0) break;
    arrived += characterOf(client->lastKeysym());
  }
  EXPECT_EQ(arrived, text);
}
