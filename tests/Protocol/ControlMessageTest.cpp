/*
 * Checks how ControlMessage::decode turns a JSON frame into a command, and what the decoded
 * command then reports. Three helpers support the tables. presentMembers runs the command's
 * fields() visitor to list which optional members are set. decoded records a failure when a frame
 * does not decode, but still hands back a default command so later checks keep running. caseName
 * builds readable test names from each frame's `t`. The parameterized tables cover, in turn, each
 * member's JSON type, the routing predicates for every kind, whether each kind is complete, and
 * the accessors that apply defaults and limits.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "TessalyCore/Protocol/ControlMessage.h"

using namespace tessaly;

namespace {

// Lists the members of a decoded command that are present.
struct PresentMembers {
  // Keys are appended in the order fields() visits them, not in the frame's order, so an expected
  // list such as {"x", "y"} also checks that order.
  std::vector<std::string> names;
  template <class T>
  void operator()(const char* key, const std::optional<T>& member) {
    // Only engaged optionals are recorded, so a member that was absent or was given JSON null
    // leaves no trace here.
    if (member) names.emplace_back(key);
  }
  // Plain string members are never listed. So a frame carrying only `t` yields an empty list, and
  // a one-member frame yields exactly that member's key.
  void operator()(const char*, const std::string&) {}
};

// Returns the keys of the engaged optional members of m, in visiting order.
std::vector<std::string> presentMembers(ControlMessage m) {
  PresentMembers visitor;
  m.fields(visitor);
  return visitor.names;
}

ControlMessage decoded(const std::string& text) {
  auto m = ControlMessage::decode(text);
  // EXPECT rather than ASSERT: a bad frame is reported together with its text, and the test goes
  // on.
  EXPECT_TRUE(m) << text;
  // On failure the caller gets a default-constructed command rather than an empty optional, so
  // chained accessor calls still have an object to run on.
  return m.value_or(ControlMessage{});
}

// A test name from a frame's `t` and the case's place in its table.
std::string caseName(const char* frame, size_t index) {
  std::string name;
  if (auto m = ControlMessage::decode(frame)) {
    // gtest parameter names allow only letters, digits and underscores, so every other byte
    // becomes '_'. The cast to unsigned char keeps std::isalnum defined for bytes at or above
    // 0x80.
    for (char c : m->t) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  // A frame that does not decode, or has an empty `t`, is named "none". The table index keeps
  // repeated kinds apart: the two login rows become "login_0" and "login_1", and the empty-`t` row
  // becomes "none_37".
  return (name.empty() ? "none" : name) + "_" + std::to_string(index);
}

}  // namespace

// ---- every member: its name, its JSON type, null and the wrong type ----

struct MemberCase {
  // Member name, inserted after a fixed `t`.
  const char* key;
  // JSON text of the right type, which must decode and set only this member.
  const char* good;
  // JSON text of a wrong type, which must make the whole frame fail.
  const char* wrong;
};

class ControlMessageMember : public ::testing::TestWithParam<MemberCase> {};

TEST_P(ControlMessageMember, ReadsItsNameAndTypeOnly) {
  const auto& c = GetParam();
  // Every case uses the same unknown kind "x", which shows that decode checks each member's type
  // whatever the kind. For "b" the prefix is {"t":"x","b": and the value plus "}" completes the
  // frame.
  const std::string prefix = std::string(R"({"t":"x",")") + c.key + "\":";

  auto withGood = ControlMessage::decode(prefix + c.good + "}");
  ASSERT_TRUE(withGood) << c.good;
  // Exactly one key present: the member lands in its own field and in no other.
  EXPECT_EQ(presentMembers(*withGood), std::vector<std::string>{c.key});

  auto withNull = ControlMessage::decode(prefix + "null}");
  ASSERT_TRUE(withNull);
  // JSON null counts as absent, not as a type error.
  EXPECT_TRUE(presentMembers(*withNull).empty());

  // One ill-typed member is enough to reject the whole frame.
  EXPECT_FALSE(ControlMessage::decode(prefix + c.wrong + "}")) << c.wrong;
}

// Several wrong values are near misses. "b" rejects 1.5, so it wants an integer, while "n" accepts
// 2.0 but rejects 9223372036854775808, one past the int64 maximum. "tid" rejects 1e400, which
// overflows a double. "size" accepts 9007199254740993, which a double cannot hold exactly. "pts"
// and "ids" reject an array with one bad element. Each case is named after its key.
INSTANTIATE_TEST_SUITE_P(
    AllMembers, ControlMessageMember,
    ::testing::Values(MemberCase{"x", "0.5", R"("0.5")"}, MemberCase{"y", "-3", "true"},
                      MemberCase{"b", "2", "1.5"}, MemberCase{"down", "false", R"("true")"},
                      MemberCase{"n", "2.0", "9223372036854775808"}, MemberCase{"dx", "1e3", "[]"},
                      MemberCase{"dy", "-0.25", "{}"}, MemberCase{"code", R"("KeyA")", "65"},
                      MemberCase{"password", R"("")", "123456"}, MemberCase{"name", R"("Ann")", "[\"Ann\"]"},
                      MemberCase{"id", "4294967296", R"("1")"}, MemberCase{"text", R"("hi")", "false"},
                      MemberCase{"tid", "-7", "1e400"}, MemberCase{"size", "9007199254740993", "-0.5"},
                      MemberCase{"sha", R"("ab")", "1"}, MemberCase{"path", R"("Documents")", "{}"},
                      MemberCase{"purpose", R"("print")", "true"}, MemberCase{"pts", "[0,1.5,2,3]", "[0,\"1\"]"},
                      MemberCase{"color", R"("#ff0000")", "16711680"}, MemberCase{"w", "4", "\"4\""},
                      MemberCase{"sid", "3", "3.25"}, MemberCase{"mods", "15", "\"15\""},
                      MemberCase{"keep", "true", "1"}, MemberCase{"hold", "2.5", "\"2.5\""},
                      MemberCase{"to", R"("s1")", "1"}, MemberCase{"who", R"("s2")", "[]"},
                      MemberCase{"on", "true", "0"}, MemberCase{"ids", "[1,-1,4294967296]", "[1,2.5]"},
                      MemberCase{"op", R"("mkdir")", "{}"}, MemberCase{"fps", "30", "\"30\""},
                      MemberCase{"buf", "12.5", "true"}, MemberCase{"dec", "3", "[3]"},
                      MemberCase{"lost", "0", "\"0\""}),
    [](const auto& info) { return std::string(info.param.key); });

// Decoding is all or nothing: a missing or non-string `t`, a top-level value that is not an
// object, a truncated text, or any single ill-typed member gives no command at all.
TEST(ControlMessage, DecodesTheWholeFrameOrNothing) {
  // Frames that are dropped: no `t`, `t` of the wrong type, not an object,
  // not JSON, a member of the wrong type beside good ones.
  for (const char* bad : {R"({"x":1})", R"({"t":null})", R"({"t":1})", R"(["t","move"])", R"("move")", "",
                          R"({"t":"move")", R"({"t":"btn","x":1,"y":2,"b":0,"down":"true"})",
                          R"({"t":"screens","ids":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,"17"]})"}) {
    // The last bad frame puts its string in the seventeenth slot of ids. screenIds later reads
    // only sixteen entries, yet the whole array is still type-checked at decode time.
    EXPECT_FALSE(ControlMessage::decode(bad)) << bad;
  }
  // Unknown members are skipped, even when their values nest objects and arrays.
  auto extra = ControlMessage::decode(R"({"t":"move","x":1,"y":2,"unknown":{"deep":[1,2]}})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->t, "move");
  EXPECT_EQ(presentMembers(*extra), (std::vector<std::string>{"x", "y"}));
}

TEST(ControlMessage, HostileFramesAreDroppedWithoutThrowing) {
  // 131072 unclosed brackets, which is also not an object. The test only runs to the end if decode
  // returns empty rather than throwing.
  const std::string deep(131072, '[');
  EXPECT_FALSE(ControlMessage::decode(deep));
  // 50000 levels of balanced nesting inside an unknown member are skipped and the frame is kept,
  // so nesting depth alone does not reject a frame.
  std::string deepInside = R"({"t":"x","other":)" + std::string(50000, '[') + std::string(50000, ']') + "}";
  EXPECT_TRUE(ControlMessage::decode(deepInside));
  // A string holding a byte that is not valid UTF-8 rejects the frame.
  EXPECT_FALSE(ControlMessage::decode(std::string("{\"t\":\"\xff\"}")));
  // The explicit length of 11 keeps the raw NUL byte between a and b. Without it, the string would
  // end at the NUL and the test would see a truncated frame.
  EXPECT_FALSE(ControlMessage::decode(std::string("{\"t\":\"a\0b\"}", 11)));
}

TEST(ControlMessage, EqualityIsMemberByMember) {
  auto a = decoded(R"({"t":"btn","x":1,"y":2,"b":0,"down":true})");
  // Member order differs and x is written as 1.0, yet the commands compare equal.
  auto b = decoded(R"({"down":true,"b":0,"y":2,"x":1.0,"t":"btn"})");
  EXPECT_EQ(a, b);
  // Changing one member, even one the frame never carried, breaks equality.
  b.n = 1;
  EXPECT_NE(a, b);
  // Brace initialization fills t, x and y in declaration order.
  ControlMessage built{"move", 0.5, 0.25};
  EXPECT_EQ(built, decoded(R"({"t":"move","x":0.5,"y":0.25})"));
}

// ---- routing: what each kind may do, by `t` ----

struct RouteCase {
  // Each bool below is the expected result of the matching predicate, in the order of the table's
  // column comment.
  const char* frame;
  bool input;
  bool feature;
  bool beforeSignIn;
  bool guest;
  bool watcher;
};

class ControlMessageRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(ControlMessageRoute, FollowsTheRoutingRules) {
  const auto& c = GetParam();
  auto m = decoded(c.frame);
  EXPECT_EQ(m.isInput(), c.input);
  EXPECT_EQ(m.isSessionFeature(), c.feature);
  EXPECT_EQ(m.isAcceptedBeforeSignIn(), c.beforeSignIn);
  EXPECT_EQ(m.isAllowedForGuest(), c.guest);
  EXPECT_EQ(m.isAcceptedFromWatcher(), c.watcher);
  // Not part of the table: only the kind "move" is taken on a watcher's pointer.
  EXPECT_EQ(m.isAcceptedOnWatcherPointer(), m.t == "move");
  // Kind::other is expected only for the three unknown kinds. "Move" shows that kinds match
  // case-sensitively.
  EXPECT_EQ(m.kind() == ControlMessage::Kind::other, m.t == "ctl-nothing" || m.t == "Move" || m.t.empty());
}

// Guest, before and watcher are read from rows. Login is accepted before sign-in only when it
// carries a password. The watcher column is true for the five input kinds plus pointer-local and
// ctl-ask. Chat is a session feature that guests may still use, while clip, file kinds and
// printers are not allowed for guests.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, ControlMessageRoute,
    ::testing::Values(
        //         frame                                         input  feature before guest  watcher
        RouteCase{R"({"t":"login","password":"pw"})", false, false, true, true, false},
        RouteCase{R"({"t":"login"})", false, false, false, true, false},
        RouteCase{R"({"t":"pair"})", false, false, true, true, false},
        RouteCase{R"({"t":"display","id":1})", false, false, false, true, false},
        RouteCase{R"({"t":"screens","ids":[1]})", false, false, false, true, false},
        RouteCase{R"({"t":"focus","id":0})", false, false, false, true, false},
        RouteCase{R"({"t":"draw"})", false, false, false, true, false},
        RouteCase{R"({"t":"draw-undo"})", false, false, false, true, false},
        RouteCase{R"({"t":"draw-clear"})", false, false, false, true, false},
        RouteCase{R"({"t":"power","text":"lock"})", false, false, false, false, false},
        RouteCase{R"({"t":"unlock","text":"pw"})", false, false, false, false, false},
        RouteCase{R"({"t":"quality","text":"best"})", false, false, false, true, false},
        RouteCase{R"({"t":"pointer-local","on":true})", false, false, false, true, true},
        RouteCase{R"({"t":"recv-stats","buf":1,"dec":2})", false, false, false, true, false},
        RouteCase{R"({"t":"audio","down":true})", false, false, false, true, false},
        RouteCase{R"({"t":"blackscreen","down":true})", false, false, false, false, false},
        RouteCase{R"({"t":"ctl-grant","to":"s1"})", false, false, false, true, false},
        RouteCase{R"({"t":"ctl-revoke"})", false, false, false, true, false},
        RouteCase{R"({"t":"ctl-deny","to":"s1"})", false, false, false, true, false},
        RouteCase{R"({"t":"ctl-kick","who":"s1"})", false, false, false, true, false},
        RouteCase{R"({"t":"ctl-invite","on":true})", false, false, false, false, false},
        RouteCase{R"({"t":"ctl-ask"})", false, false, false, true, true},
        RouteCase{R"({"t":"clip","text":"a"})", false, true, false, false, false},
        RouteCase{R"({"t":"chat","text":"a"})", false, true, false, true, false},
        RouteCase{R"({"t":"file-start","tid":1,"name":"a","size":1})", false, true, false, false, false},
        RouteCase{R"({"t":"file-abort"})", false, true, false, false, false},
        RouteCase{R"({"t":"file-list"})", false, true, false, false, false},
        RouteCase{R"({"t":"file-get","path":"a"})", false, true, false, false, false},
        RouteCase{R"({"t":"file-op","op":"delete","path":"a"})", false, true, false, false, false},
        RouteCase{R"({"t":"printers"})", false, true, false, false, false},
        RouteCase{R"({"t":"move","x":1,"y":1})", true, false, false, true, true},
        RouteCase{R"({"t":"btn","x":1,"y":1,"b":0,"down":true})", true, false, false, true, true},
        RouteCase{R"({"t":"wheel","dy":3})", true, false, false, true, true},
        RouteCase{R"({"t":"key","code":"KeyA","down":true})", true, false, false, true, true},
        RouteCase{R"({"t":"release"})", true, false, false, true, true},
        // Kinds nobody knows pass the guest check and end at the injector,
        // which ignores them.
        RouteCase{R"({"t":"ctl-nothing"})", false, false, false, true, false},
        RouteCase{R"({"t":"Move","x":1,"y":1})", false, false, false, true, false},
        RouteCase{R"({"t":""})", false, false, false, true, false}),
    [](const auto& info) { return caseName(info.param.frame, info.index); });

// ---- members the consumer needs, defaults and limits ----

struct CompleteCase {
  const char* frame;
  bool complete;
};

class ControlMessageComplete : public ::testing::TestWithParam<CompleteCase> {};

// isComplete is judged per kind, from the members that kind's consumer reads.
TEST_P(ControlMessageComplete, NeedsTheMembersItsConsumerReads) {
  EXPECT_EQ(decoded(GetParam().frame).isComplete(), GetParam().complete) << GetParam().frame;
}

// The login password may be empty but must be present, and clip text may be empty, while chat text
// must not be. btn needs x, y and down, and b must lie in 0..2: 3 and -1 are incomplete.
// file-start needs tid, name and size, but tid 0 and an empty name are accepted. wheel and draw
// are complete with no members at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlMessageComplete,
    ::testing::Values(CompleteCase{R"({"t":"login","password":""})", true}, CompleteCase{R"({"t":"login"})", false},
                      CompleteCase{R"({"t":"pair"})", true}, CompleteCase{R"({"t":"move","x":1,"y":2})", true},
                      CompleteCase{R"({"t":"move","x":1})", false}, CompleteCase{R"({"t":"move","y":1})", false},
                      CompleteCase{R"({"t":"btn","x":1,"y":2,"b":0,"down":true})", true},
                      CompleteCase{R"({"t":"btn","x":1,"y":2,"b":2,"down":false})", true},
                      CompleteCase{R"({"t":"btn","x":1,"y":2,"b":3,"down":true})", false},
                      CompleteCase{R"({"t":"btn","x":1,"y":2,"b":-1,"down":true})", false},
                      CompleteCase{R"({"t":"btn","x":1,"y":2,"down":true})", false},
                      CompleteCase{R"({"t":"btn","x":1,"y":2,"b":1})", false},
                      CompleteCase{R"({"t":"wheel"})", true}, CompleteCase{R"({"t":"key","code":"KeyA","down":true})", true},
                      CompleteCase{R"({"t":"key","code":"KeyA"})", false}, CompleteCase{R"({"t":"key","down":true})", false},
                      CompleteCase{R"({"t":"release"})", true}, CompleteCase{R"({"t":"clip","text":""})", true},
                      CompleteCase{R"({"t":"clip"})", false}, CompleteCase{R"({"t":"chat","text":"hi"})", true},
                      CompleteCase{R"({"t":"chat","text":""})", false}, CompleteCase{R"({"t":"chat"})", false},
                      CompleteCase{R"({"t":"file-start","tid":0,"name":"","size":0})", true},
                      CompleteCase{R"({"t":"file-start","name":"a","size":1})", false},
                      CompleteCase{R"({"t":"file-start","tid":1,"size":1})", false},
                      CompleteCase{R"({"t":"file-start","tid":1,"name":"a"})", false},
                      CompleteCase{R"({"t":"file-op","op":"rename","path":"a","name":"b"})", true},
                      CompleteCase{R"({"t":"file-op","path":"a"})", false}, CompleteCase{R"({"t":"file-op","op":"delete"})", false},
                      CompleteCase{R"({"t":"file-list"})", true}, CompleteCase{R"({"t":"draw"})", true}),
    [](const auto& info) { return caseName(info.param.frame, info.index); });

TEST(ControlMessage, ButtonsAndClickCounts) {
  // b maps 0, 1 and 2 to left, middle and right.
  EXPECT_EQ(decoded(R"({"t":"btn","b":0})").button(), ControlMessage::Button::left);
  EXPECT_EQ(decoded(R"({"t":"btn","b":1})").button(), ControlMessage::Button::middle);
  EXPECT_EQ(decoded(R"({"t":"btn","b":2})").button(), ControlMessage::Button::right);
  // An out-of-range b and a missing b both give no button.
  EXPECT_FALSE(decoded(R"({"t":"btn","b":3})").button());
  EXPECT_FALSE(decoded(R"({"t":"btn"})").button());

  // clickCount clamps n into 1..3 and treats absence as 1. 7 gives 3, 0 gives 1, and the int64
  // extremes land on 1 and 3.
  const std::map<std::string, int64_t> counts{{R"({"t":"btn"})", 1},
                                              {R"({"t":"btn","n":2})", 2},
                                              {R"({"t":"btn","n":7})", 3},
                                              {R"({"t":"btn","n":0})", 1},
                                              {R"({"t":"btn","n":-9223372036854775808})", 1},
                                              {R"({"t":"btn","n":9223372036854775807})", 3}};
  for (const auto& [frame, count] : counts) EXPECT_EQ(decoded(frame).clickCount(), count) << frame;

  // Without `mods` the command carries no modifier word at all: the injector
  // keeps the modifiers it holds.
  EXPECT_FALSE(decoded(R"({"t":"btn","x":0,"y":0,"b":0,"down":true})").mods);
}

// Each accessor supplies a default for an absent member: stroke width 4.0, one copy, zero wheel
// deltas, and empty text, points and ids.
TEST(ControlMessage, DefaultsOfAbsentMembers) {
  auto bare = decoded(R"({"t":"draw"})");
  EXPECT_EQ(bare.strokeWidth(), 4.0);
  EXPECT_TRUE(bare.strokePoints().empty());
  EXPECT_EQ(bare.strokeColor(), "");
  EXPECT_EQ(bare.pairName(), "");
  EXPECT_EQ(bare.filePath(), "");
  // copies() reads the same `n` member as clickCount, as the full frame's "n":3 shows.
  EXPECT_EQ(bare.copies(), 1);
  EXPECT_EQ(bare.wheelDeltaX(), 0.0);
  EXPECT_EQ(bare.wheelDeltaY(), 0.0);
  EXPECT_TRUE(bare.screenIds().empty());

  auto full = decoded(
      R"({"t":"draw","w":1.5,"pts":[0.1,0.2,0.3,0.4],"color":"#00ff00","name":"Pad","path":"Documents","n":3,"dx":-2,"dy":5})");
  EXPECT_EQ(full.strokeWidth(), 1.5);
  EXPECT_EQ(full.strokePoints(), (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(full.strokeColor(), "#00ff00");
  EXPECT_EQ(full.pairName(), "Pad");
  EXPECT_EQ(full.filePath(), "Documents");
  EXPECT_EQ(full.copies(), 3);
  EXPECT_EQ(full.wheelDeltaX(), -2.0);
  EXPECT_EQ(full.wheelDeltaY(), 5.0);
}

// screenIds reads at most sixteen entries and keeps only values that fit in uint32.
TEST(ControlMessage, ScreenIdsTakeTheFirstSixteenDisplayIds) {
  auto twenty = decoded(R"({"t":"screens","ids":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]})");
  std::vector<uint32_t> first16;
  for (uint32_t i = 1; i <= 16; ++i) first16.push_back(i);
  EXPECT_EQ(twenty.screenIds(), first16);

  // Out-of-range entries are skipped but still count toward the sixteen read.
  auto mixed = decoded(
      R"({"t":"screens","ids":[5,-1,0,4294967296,4294967295,9223372036854775807,-9223372036854775808,7,7,1,1,1,1,1,1,2,3]})");
  EXPECT_EQ(mixed.screenIds(), (std::vector<uint32_t>{5, 0, 4294967295u, 7, 7, 1, 1, 1, 1, 1, 1, 2}));

  EXPECT_TRUE(decoded(R"({"t":"screens","ids":[]})").screenIds().empty());
}

// chatText gives the text only when it is non-empty and no longer than 4000 bytes.
TEST(ControlMessage, ChatTextIsTakenUpToFourThousandBytes) {
  auto chat = [](const std::string& text) {
    return decoded(std::string(R"({"t":"chat","text":")") + text + "\"}");
  };
  EXPECT_EQ(chat(std::string(4000, 'a')).chatText(), std::string(4000, 'a'));
  EXPECT_FALSE(chat(std::string(4001, 'a')).chatText());

  // The limit counts UTF-8 bytes, not characters.
  std::string euros;
  // 1333 euro signs of three bytes each make 3999 bytes. One more "a" makes 4000, which is taken,
  // while a two-byte é makes 4001, which is not.
  for (int i = 0; i < 1333; ++i) euros += "\xe2\x82\xac";  // 3999 bytes
  EXPECT_TRUE(chat(euros + "a").chatText());
  EXPECT_FALSE(chat(euros + "\xc3\xa9").chatText());
  // An escaped character counts by its UTF-8 size, not its escape's length.
  std::string escaped;
  // Each escape is six characters in the frame but two bytes once decoded. 2000 of them give
  // exactly 4000 bytes, which is taken.
  for (int i = 0; i < 2000; ++i) escaped += "\\u00e9";  // 2000 x 2 bytes
  EXPECT_EQ(chat(escaped).chatText()->size(), 4000u);

  EXPECT_FALSE(chat("").chatText());
  EXPECT_FALSE(decoded(R"({"t":"chat"})").chatText());
}
