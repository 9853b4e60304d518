// The session panel's texts and rows: the state's sentences, the session
// list, initials, the running time and where the folded tab docks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TessalyCore/Features/PanelColor.h"
#include "TessalyCore/Features/SessionPanel.h"
#include "TessalyCore/Features/SessionPanelRows.h"

namespace tessaly {
namespace {

using State = SessionPanel::State;
using Row = SessionPanelRows::Row;

// Checks the session panel's parts that need no window or clock: State::make and a state's
// sentences, the rows SessionPanelRows::make lists under a limit, initials, the running time from
// elapsedText and SessionPanel::elapsed, dockFrame's placement, and the resolved panel colours.
// inCharge builds a state with someone in control and watching one without, optionally with the
// watchers' names. Both fix the sixth field to "computer", as State::make's results below also do.
State inCharge(std::optional<std::string> email, bool guest, bool support, int64_t watchers = 0,
               std::string place = "") {
  return {true, std::move(email), guest, watchers, support, "computer", std::move(place), {}};
}
State watching(int64_t watchers, std::vector<std::string> names = {}) {
  return {false, std::nullopt, false, watchers, false, "computer", "", std::move(names)};
}

TEST(SessionPanelState, MakeKeepsOnlyWhatItsKindOfSessionHas) {
  // Nobody in control and no watchers, or a negative count, yields no state at all.
  EXPECT_FALSE(State::make(false, std::nullopt, false, 0, true, "", {}));
  EXPECT_FALSE(State::make(false, "a@b.c", true, -1, true, "Berlin", {}));

  // Without control, make drops the e-mail, the guest flag and the place ("Berlin") but keeps
  // support and the names; with control it keeps them and raises −3 watchers to 0. people() is 1
  // for the one in control with no watchers and 2 for two watchers; canMessage follows control.
  auto watchers = State::make(false, "a@b.c", true, 2, true, "Berlin", {"Ann"});
  ASSERT_TRUE(watchers);
  EXPECT_EQ(*watchers, (State{false, std::nullopt, false, 2, true, "computer", "", {"Ann"}}));

  auto active = State::make(true, "a@b.c", true, -3, false, "Berlin", {"Ann"});
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, (State{true, "a@b.c", true, 0, false, "computer", "Berlin", {"Ann"}}));
  EXPECT_EQ(active->people(), 1);
  EXPECT_TRUE(active->canMessage());
  EXPECT_FALSE(watchers->canMessage());
  EXPECT_EQ(watchers->people(), 2);
}

TEST(SessionPanelState, HeadlineAndWatchingLine) {
  struct Case {
    State state;
    std::string headline;
    std::optional<std::string> watchingLine;
  };
  // Support outranks guest, and a guest without support gets the ID-and-password sentence.
  // Otherwise the e-mail is used as given, untrimmed, so one of spaces stays, while an empty or
  // missing one becomes Someone. The watching line appears only with control and more watchers,
  // singular or plural; without control the headline carries the count.
  const std::vector<Case> cases = {
      {inCharge("jane@example.org", true, true, 1), "Your supporter can see and control this computer.",
       "1 more person is watching."},
      {inCharge("jane@example.org", true, false, 2),
       "Someone who used the ID and temporary password can see and control this computer.",
       "2 more people are watching."},
      {inCharge("jane@example.org", false, false), "jane@example.org can see and control this computer.",
       std::nullopt},
      {inCharge("   ", false, false), "    can see and control this computer.", std::nullopt},
      {inCharge("", false, false), "Someone can see and control this computer.", std::nullopt},
      {inCharge(std::nullopt, false, false), "Someone can see and control this computer.", std::nullopt},
      {watching(1), "1 person is watching this computer. Nobody has control.", std::nullopt},
      {watching(3), "3 people are watching this computer. Nobody has control.", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headline);
    EXPECT_EQ(c.state.headline(), c.headline);
    EXPECT_EQ(c.state.watchingLine(), c.watchingLine);
  }
}

TEST(SessionPanelRows, ListsTheViewerInControlThenTheWatchers) {
  // The three flags differ by kind: the one in control has the first, a watcher the second, and a
  // guest shown without an e-mail the third as well.
  Row supporter{"Your supporter", std::nullopt, "YS", true, false, false};
  Row guest{"Guest (ID and password)", std::nullopt, "GI", true, false, true};
  auto watcher = [](std::string name, std::string initials) {
    return Row{std::move(name), "watching", std::move(initials), false, true, false};
  };
  struct Case {
    const char* name;
    State state;
    std::vector<Row> rows;
  };
  // Names are trimmed, and an unnamed or blank watcher is called Viewer with its position plus 2,
  // so the second of two is Viewer 3 even when the first has a name. A guest's e-mail and place
  // are trimmed into name and detail; an e-mail of spaces falls back to the plain guest row.
  // Negative watchers list nobody.
  const std::vector<Case> cases = {
      {"unnamed watchers", watching(2), {watcher("Viewer 2", "V2"), watcher("Viewer 3", "V3")}},
      {"one name of two", watching(2, {" Ann\n"}), {watcher("Ann", "A"), watcher("Viewer 3", "V3")}},
      {"a blank name", watching(1, {"  "}), {watcher("Viewer 2", "V2")}},
      {"support", inCharge(std::nullopt, false, true), {supporter}},
      {"guest", inCharge(std::nullopt, true, false), {guest}},
      {"guest, e-mail of spaces", inCharge("  ", true, false), {guest}},
      {"guest with an e-mail",
       inCharge(" jane.doe@example.org ", true, false, 0, "  Berlin, Germany\n"),
       {Row{"jane.doe@example.org", "Berlin, Germany", "JD", true, false, false}}},
      {"someone and a watcher",
       inCharge(std::nullopt, false, false, 1),
       {Row{"Someone", std::nullopt, "S", true, false, false}, watcher("Viewer 2", "V2")}},
      {"negative watchers", watching(-2), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listing = SessionPanelRows::make(c.state, SessionPanelRows::limit);
    EXPECT_EQ(listing.rows, c.rows);
    // Within the limit nothing is left over, so there is no more-text.
    EXPECT_EQ(listing.more, 0);
    EXPECT_EQ(listing.moreText(), std::nullopt);
  }
}

TEST(SessionPanelRows, LimitLeavesRowsOutAndCountsThem) {
  // One supporter and eight watchers: nine rows before any limit.
  State nine = inCharge(std::nullopt, false, true, 8);
  struct Case {
    int64_t limit;
    size_t rows;
    int64_t more;
    std::optional<std::string> moreText;
  };
  // more is the nine less the rows shown; a limit of 0 or below shows none, and the text appears
  // only when more is above 0.
  const std::vector<Case> cases = {
      {6, 6, 3, "+ 3 more"}, {9, 9, 0, std::nullopt}, {20, 9, 0, std::nullopt},
      {1, 1, 8, "+ 8 more"}, {0, 0, 9, "+ 9 more"},   {-4, 0, 9, "+ 9 more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto listing = SessionPanelRows::make(nine, c.limit);
    EXPECT_EQ(listing.rows.size(), c.rows);
    EXPECT_EQ(listing.more, c.more);
    EXPECT_EQ(listing.moreText(), c.moreText);
  }
  // The supporter comes first; the sixth row is the fifth watcher, Viewer 6, since watchers are
  // numbered from 2.
  auto six = SessionPanelRows::make(nine, 6);
  EXPECT_EQ(six.rows.front().name, "Your supporter");
  EXPECT_EQ(six.rows.back().name, "Viewer 6");
}

TEST(SessionPanelRows, Initials) {
  // Initials take the first letter or digit of the first two words, split at spaces and marks such
  // as . and @, uppercased (ß becomes SS) or kept as they are in scripts without case; a word with
  // no letter or digit is skipped, and ? stands for none at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"jane.doe@example.org", "JD"},
      {"Anna Maria Lopez", "AM"},
      {"Viewer 2", "V2"},
      {"   ", "?"},
      {"", "?"},
      {"--- !!", "?"},
      {"@home", "H"},
      {"ß", "SS"},
      {"  élise   o'brien ", "ÉO"},
      {"x@", "X"},
      {"李 小龙", "李小"},
  };
  for (const auto& [text, initials] : cases) EXPECT_EQ(SessionPanelRows::initials(text), initials) << text;
}

TEST(SessionPanelRows, ElapsedTime) {
  const double inf = std::numeric_limits<double>::infinity();
  // Seconds are cut down to whole ones (59.9 gives 0:59): m:ss below an hour, h:mm:ss from 3600,
  // with hours not rolling over into days; negative or NaN gives 0:00. SessionPanel::elapsed must
  // agree with elapsedText on every input.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0:00"},
      {7.5, "0:07"},
      {59.9, "0:59"},
      {3599, "59:59"},
      {3599.99, "59:59"},
      {3600, "1:00:00"},
      {86400, "24:00:00"},
      {-5, "0:00"},
      {-inf, "0:00"},
      {std::nan(""), "0:00"},
      // Held at the largest double below 2^63 seconds.
      {1e300, "2562047788015215:13:04"},
      {inf, "2562047788015215:13:04"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(SessionPanelRows::elapsedText(seconds), text) << seconds;
    EXPECT_EQ(SessionPanel::elapsed(seconds), text) << seconds;
  }
}

TEST(SessionPanelRows, DockFrameSitsAgainstTheRightEdge) {
  const UpwardRect screen{0, 0, 1440, 900};
  const UpwardRect second{1440, -200, 1000, 500};
  struct Case {
    const char* name;
    UpwardRect visible;
    UpwardSize size;
    double margin;
    std::optional<double> top;
    UpwardRect frame;
  };
  // x is the visible right less width and margin; with no top given, the top is 18 % of the height
  // below the visible top, and y = top − height. The top is held at least margin below the visible
  // top and the bottom at least margin above its bottom: 5000 becomes 888, so y 796, and −50 gives
  // y 12. A size past the screen gives the whole visible rect, margin or not. Second screen: x
  // 2440 − 28 = 2412, top 300 − 90 = 210, y 118.
  const std::vector<Case> cases = {
      // Top 18 % of 900 = 162 below the visible top.
      {"default height", screen, {28, 92}, 0, std::nullopt, {1412, 646, 28, 92}},
      {"given top", screen, {28, 92}, 0, 500.0, {1412, 408, 28, 92}},
      {"with a margin", screen, {28, 92}, 12, std::nullopt, {1400, 646, 28, 92}},
      {"top above the screen", screen, {28, 92}, 12, 5000.0, {1400, 796, 28, 92}},
      {"top below the screen", screen, {28, 92}, 12, -50.0, {1400, 12, 28, 92}},
      {"larger than the screen", screen, {3000, 2000}, 0, std::nullopt, screen},
      {"larger, with a margin", screen, {3000, 2000}, 10, std::nullopt, {0, 0, 1440, 900}},
      {"a screen off the origin", second, {28, 92}, 0, std::nullopt, {2412, 118, 28, 92}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SessionPanelRows::dockFrame(c.visible, c.size, c.margin, c.top), c.frame);
  }
}

TEST(PanelColor, AdaptiveColoursTakeTheirDarkValueOnlyInTheDarkAppearance) {
  // adaptive takes the dark value first: resolved(true) gives 0x1C2849 as 28, 40, 73 over 255,
  // resolved(false) the second value.
  auto c = PanelColor::adaptive(0x1C2849, 0x12163A);
  EXPECT_EQ(c.resolved(true), (PanelColor::RGB{28 / 255.0, 40 / 255.0, 73 / 255.0}));
  EXPECT_EQ(c.resolved(false), (PanelColor::RGB{18 / 255.0, 22 / 255.0, 58 / 255.0}));
  EXPECT_EQ(PanelColor::headerBar(), c);
  EXPECT_EQ(PanelColor::avatarInk().resolved(false), PanelColor::RGB::bytes(0x2563EB));
  // red resolves the same in both appearances.
  EXPECT_EQ(PanelColor::red().resolved(true), PanelColor::red().resolved(false));
  EXPECT_EQ(PanelColor::onHeader().resolved(true), (PanelColor::RGB{1, 1, 1}));
}

}  // namespace
}  // namespace tessaly
