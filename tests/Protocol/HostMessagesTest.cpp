/*
 * Checks the messages the host sends to a viewer. Golden tables pin the exact JSON for hello,
 * capture, roster, challenge, pairing, login failure, quality, lock, unlock result, display,
 * blackscreen, control requests and the pointer messages. Further tests check the fixed tags and
 * protocol version, the refusal to encode non-finite numbers, the grouping of invite codes, the
 * decoding of DisplayInfo and RosterViewer, roster equality, and the list of capability words
 * derived from HostHello::Facts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "GoldenJson.h"
#include "TessalyCore/Protocol/BlackScreenState.h"
#include "TessalyCore/Protocol/CaptureInfo.h"
#include "TessalyCore/Protocol/ChallengeMessage.h"
#include "TessalyCore/Protocol/ControlAsked.h"
#include "TessalyCore/Protocol/ControlDenied.h"
#include "TessalyCore/Protocol/DisplayChangedMessage.h"
#include "TessalyCore/Protocol/DisplayInfo.h"
#include "TessalyCore/Protocol/HostHello.h"
#include "TessalyCore/Protocol/LockState.h"
#include "TessalyCore/Protocol/UnlockResultMessage.h"
#include "TessalyCore/Protocol/LoginFailedMessage.h"
#include "TessalyCore/Protocol/PairedMessage.h"
#include "TessalyCore/Protocol/PointerPosMessage.h"
#include "TessalyCore/Protocol/PointerShapeMessage.h"
#include "TessalyCore/Protocol/PointerVideoMessage.h"
#include "TessalyCore/Protocol/QualityInfoMessage.h"
#include "TessalyCore/Protocol/RosterMessage.h"
#include "TessalyCore/Protocol/RosterViewer.h"

using namespace tessaly;
using tessaly::testing::golden;
using tessaly::testing::GoldenCase;

namespace {

// Includes id 0 and the uint32 maximum, so an unsigned id must be written in full. Only the last
// entry is main.
const std::vector<DisplayInfo> kDisplays{{0, "All screens", 3840, 1080, false},
                                         {4294967295u, "Right", 1920, 1080, false},
                                         {1, "Left", 1920, 1080, true}};
constexpr const char* kDisplaysJson =
    R"([{"id":0,"name":"All screens","width":3840,"height":1080,"main":false},)"
    R"({"id":4294967295,"name":"Right","width":1920,"height":1080,"main":false},)"
    R"({"id":1,"name":"Left","width":1920,"height":1080,"main":true}])";

// Splices the fixed displays array between two pieces of golden text.
std::string withDisplays(const std::string& before, const std::string& after) {
  return before + kDisplaysJson + after;
}

std::vector<GoldenCase> hostMessageCases() {
  const std::vector<RosterViewer> viewers{{"admin", "ann@example.com", "admin"}, {"s-2", "Bob", "watcher"}};
  const std::string viewersJson =
      R"([{"id":"admin","name":"ann@example.com","role":"admin"},{"id":"s-2","name":"Bob","role":"watcher"}])";
  // The encoder fills in platform "macos" and v 1 itself, and leaves out role, control,
  // controller, invite and d when they are not given. An invite code of six characters is written
  // grouped as "123 456", while "12345" stays as it is. Pointer coordinates are rounded to five
  // decimals: 0.123456789 gives 0.12346, 2/3 gives 0.66667 and 0.999996 gives 1.0. The
  // pointer-shape sizes are written as doubles (16 gives 16.0), and three png bytes encode to four
  // characters with no padding.
  return {
      golden("helloPrimary",
             HostHello({"video", "mouse", "keyboard", "chat", "draw", "pointer", "quality", "stats"}, kDisplays, 1, false,
                       "admin", true),
             withDisplays(R"({"t":"hello","v":1,"platform":"macos",)"
                          R"("caps":["video","mouse","keyboard","chat","draw","pointer","quality","stats"],"displays":)",
                          R"(,"display":1,"locked":false,"role":"admin","control":true})")),
      golden("helloNoCapsNoRole", HostHello({}, {}, 0, true),
             R"({"t":"hello","v":1,"platform":"macos","caps":[],"displays":[],"display":0,"locked":true})"),
      golden("helloWatcher", HostHello({"video", "pointer"}, {}, 4294967295u, false, "watcher", false),
             R"({"t":"hello","v":1,"platform":"macos","caps":["video","pointer"],"displays":[],)"
             R"("display":4294967295,"locked":false,"role":"watcher","control":false})"),
      golden("capture", CaptureInfo("stream"), R"({"t":"capture","mode":"stream"})"),
      golden("rosterPrimaryWithInvite",
             RosterMessage("admin", "s-2", 20, viewers, RosterMessage::Invite{"123456", 1700000000123.0}),
             R"({"t":"roster","you":"admin","controller":"s-2","max":20,"viewers":)" + viewersJson +
                 R"(,"invite":{"code":"123 456","until":1700000000123.0}})"),
      golden("rosterNobodyInControl", RosterMessage("s-2", std::nullopt, 20, viewers),
             R"({"t":"roster","you":"s-2","max":20,"viewers":)" + viewersJson + "}"),
      golden("rosterEmpty", RosterMessage("admin", "admin", 20, {}),
             R"({"t":"roster","you":"admin","controller":"admin","max":20,"viewers":[]})"),
      golden("inviteOtherLength", RosterMessage("admin", std::nullopt, 20, {}, RosterMessage::Invite{"12345", 0}),
             R"({"t":"roster","you":"admin","max":20,"viewers":[],"invite":{"code":"12345","until":0.0}})"),
      golden("challenge", ChallengeMessage{"challenge", "AbC-_9", true},
             R"({"t":"challenge","proof":"AbC-_9","password":true})"),
      golden("challengeNoPassword", ChallengeMessage{"challenge", "", false},
             R"({"t":"challenge","proof":"","password":false})"),
      golden("paired", PairedMessage{"paired", "dev-1", "a2V5", "tok"},
             R"({"t":"paired","id":"dev-1","key":"a2V5","token":"tok"})"),
      golden("pairedNoToken", PairedMessage{"paired", "dev-1", "a2V5", std::nullopt},
             R"({"t":"paired","id":"dev-1","key":"a2V5"})"),
      golden("loginFailed", LoginFailedMessage{"login-failed", 2}, R"({"t":"login-failed","attemptsLeft":2})"),
      golden("qualityInfo", QualityInfoMessage{"quality-info", "fast", true, false},
             R"({"t":"quality-info","mode":"fast","slow":true,"wallpaper":false})"),
      golden("lock", LockState{"lock", true}, R"({"t":"lock","locked":true})"),
      golden("unlockOk", UnlockResultMessage::of(UnlockResult::ok), R"({"t":"unlock-result","ok":true})"),
      golden("unlockNotLocked", UnlockResultMessage::of(UnlockResult::notLocked),
             R"({"t":"unlock-result","ok":false,"reason":"not-locked"})"),
      golden("unlockTooMany", UnlockResultMessage::of(UnlockResult::tooMany),
             R"({"t":"unlock-result","ok":false,"reason":"too-many"})"),
      golden("display", DisplayChangedMessage{"display", 0, kDisplays},
             withDisplays(R"({"t":"display","id":0,"displays":)", "}")),
      golden("blackscreenOn", BlackScreenState{"blackscreen", true, std::nullopt}, R"({"t":"blackscreen","on":true})"),
      golden("blackscreenFailed", BlackScreenState{"blackscreen", false, "needs-accessibility"},
             R"({"t":"blackscreen","on":false,"error":"needs-accessibility"})"),
      golden("ctlAsked", ControlAsked{"ctl-asked", "s-2", "Bob"}, R"({"t":"ctl-asked","id":"s-2","name":"Bob"})"),
      golden("ctlDenied", ControlDenied{"ctl-denied"}, R"({"t":"ctl-denied"})"),
      // 0xfb 0xff needs "+" and "/" and one "="; a single byte needs "==".
      golden("pointerShape", PointerShapeMessage{"pointer-shape", {0xfb, 0xff}, 16, 24.5, 1, 2.5, 2},
             R"({"t":"pointer-shape","png":"+/8=","w":16.0,"h":24.5,"hx":1.0,"hy":2.5,"s":2})"),
      golden("pointerShapeOneByte", PointerShapeMessage{"pointer-shape", {0xff}, 1, 1, 0, 0, 1},
             R"({"t":"pointer-shape","png":"/w==","w":1.0,"h":1.0,"hx":0.0,"hy":0.0,"s":1})"),
      golden("pointerShapeWhole", PointerShapeMessage{"pointer-shape", {0x89, 'P', 'N'}, 1, 1, 0, 0, 1},
             R"({"t":"pointer-shape","png":"iVBO","w":1.0,"h":1.0,"hx":0.0,"hy":0.0,"s":1})"),
      golden("pointerVideo", PointerVideoMessage{"pointer-video", false}, R"({"t":"pointer-video","on":false})"),
      golden("pointerPos", PointerPosMessage{"pointer-pos", 2, 0.123456789, 2.0 / 3.0, 41},
             R"({"t":"pointer-pos","d":2,"x":0.12346,"y":0.66667,"n":41})"),
      // 1/64 is 1562.5 hundred-thousandths exactly: halves go away from zero.
      golden("pointerPosHalves", PointerPosMessage{"pointer-pos", 0, 1.0 / 64, -1.0 / 64, 0},
             R"({"t":"pointer-pos","d":0,"x":0.01563,"y":-0.01563,"n":0})"),
      golden("pointerPosEdges", PointerPosMessage{"pointer-pos", 1, 1.0, 0.999996, 9223372036854775807},
             R"({"t":"pointer-pos","d":1,"x":1.0,"y":1.0,"n":9223372036854775807})"),
      golden("pointerPosNoDisplay", PointerPosMessage{"pointer-pos", std::nullopt, 0, 0, 7},
             R"({"t":"pointer-pos","x":0.0,"y":0.0,"n":7})"),
  };
}

}  // namespace

class HostMessagesGolden : public ::testing::TestWithParam<GoldenCase> {};

// Compares each host message's encoded text against its golden text in normal form.
TEST_P(HostMessagesGolden, EncodesExactly) { tessaly::testing::expectGolden(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Messages, HostMessagesGolden, ::testing::ValuesIn(hostMessageCases()),
                         [](const auto& info) { return info.param.name; });

TEST(HostMessages, FixedTypeTagsAndVersion) {
  // Only caps, displays, display and locked are passed, so role and control are expected to stay
  // empty.
  HostHello hello({}, {}, 0, false);
  EXPECT_EQ(hello.t, "hello");
  EXPECT_EQ(hello.v, WireProtocol::version);
  EXPECT_EQ(hello.platform, "macos");
  EXPECT_FALSE(hello.role);
  EXPECT_FALSE(hello.control);
  EXPECT_EQ(CaptureInfo("x").t, "capture");
  RosterMessage roster("admin", std::nullopt, 20, {});
  EXPECT_EQ(roster.t, "roster");
  EXPECT_FALSE(roster.invite);
}

// A NaN or an infinity anywhere in a message, including the invite's nested until, makes encoding
// return nothing rather than emit invalid JSON.
TEST(HostMessages, NonFiniteNumbersAreNotSent) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(json::encode(PointerPosMessage{"pointer-pos", 1, nan, 0, 1}));
  EXPECT_FALSE(json::encode(PointerPosMessage{"pointer-pos", 1, 0, -inf, 1}));
  EXPECT_FALSE(json::encode(PointerShapeMessage{"pointer-shape", {1}, inf, 1, 0, 0, 1}));
  EXPECT_FALSE(json::encode(RosterMessage("admin", std::nullopt, 20, {}, RosterMessage::Invite{"123456", nan})));
  // A huge finite position is written as it is rather than lost.
  EXPECT_EQ(*json::encode(PointerPosMessage{"pointer-pos", 1, 1e300, -1e300, 1}),
            R"({"d":1,"n":1,"t":"pointer-pos","x":1e+300,"y":-1e+300})");
}

// group inserts a space after the third character only when the code is exactly six characters
// long; anything else is returned unchanged.
TEST(HostMessages, InviteCodeGroupsSixCharacters) {
  using Grouped = RosterMessage::Invite::GroupedCode;
  EXPECT_EQ(Grouped::group("123456"), "123 456");
  // "123 456" is already seven characters, so it is not grouped a second time.
  EXPECT_EQ(Grouped::group("123 456"), "123 456");
  EXPECT_EQ(Grouped::group("12345"), "12345");
  EXPECT_EQ(Grouped::group("1234567"), "1234567");
  EXPECT_EQ(Grouped::group(""), "");
  // Characters, not bytes: a multi-byte character is never split.
  EXPECT_EQ(Grouped::group("\xc3\xa9\xc3\xa9\xc3\xa9" "abc"), "\xc3\xa9\xc3\xa9\xc3\xa9 abc");
  // This is five bytes but only three characters, so it stays as it is.
  EXPECT_EQ(Grouped::group("ab\xe2\x82\xac"), "ab\xe2\x82\xac");
}

TEST(HostMessages, DisplayInfoAndRosterViewerDecode) {
  // An id at the uint32 maximum decodes exactly.
  auto display = json::decode<DisplayInfo>(R"({"id":4294967295,"name":"Left","width":1920,"height":1080,"main":true})");
  ASSERT_TRUE(display);
  EXPECT_EQ(*display, (DisplayInfo{4294967295u, "Left", 1920, 1080, true}));
  // Encoding and then decoding a DisplayInfo gives back the same value.
  EXPECT_EQ(json::decode<DisplayInfo>(*json::encode(kDisplays[2])), kDisplays[2]);
  // Rejected: a missing main, an id outside the uint32 range, a fractional width, a main that is
  // not a bool, and a null name.
  for (const char* bad : {R"({"id":1,"name":"L","width":1,"height":1})", R"({"id":-1,"name":"L","width":1,"height":1,"main":true})",
                          R"({"id":4294967296,"name":"L","width":1,"height":1,"main":true})",
                          R"({"id":1,"name":"L","width":1.5,"height":1,"main":true})",
                          R"({"id":1,"name":"L","width":1,"height":1,"main":1})",
                          R"({"id":1,"name":null,"width":1,"height":1,"main":true})"}) {
    EXPECT_FALSE(json::decode<DisplayInfo>(bad)) << bad;
  }

  // An unknown member is ignored when decoding a viewer.
  auto viewer = json::decode<RosterViewer>(R"({"id":"s-2","name":"Bob","role":"watcher","extra":1})");
  ASSERT_TRUE(viewer);
  EXPECT_EQ(*viewer, (RosterViewer{"s-2", "Bob", "watcher"}));
  // id, name and role are each required, and id must be a string.
  for (const char* bad : {R"({"id":"s","name":"B"})", R"({"id":"s","role":"watcher"})", R"({"name":"B","role":"watcher"})",
                          R"({"id":1,"name":"B","role":"watcher"})"}) {
    EXPECT_FALSE(json::decode<RosterViewer>(bad)) << bad;
  }
}

TEST(HostMessages, RosterEqualityIsMemberByMember) {
  RosterMessage a("admin", "admin", 20, {{"admin", "Admin", "admin"}}, RosterMessage::Invite{"123456", 5});
  // b is reset from a before each change, so each inequality comes from a single member.
  RosterMessage b = a;
  EXPECT_EQ(a, b);
  // A change to the nested invite's until is seen, so equality compares the invite's contents, not
  // just whether one is present.
  b.invite->until = 6;
  EXPECT_NE(a, b);
  b = a;
  b.viewers[0].name = "Ann";
  EXPECT_NE(a, b);
  b = a;
  // Clearing the optional controller also breaks equality.
  b.controller.reset();
  EXPECT_NE(a, b);
}

// ---- the capability words and their order ----

struct CapsCase {
  const char* name;
  HostHello::Facts facts;
  // Expected capability words, in exact order.
  std::vector<std::string> caps;
};

class HostHelloCaps : public ::testing::TestWithParam<CapsCase> {};

// capabilities builds an ordered word list from the facts alone.
TEST_P(HostHelloCaps, ListsTheWordsInOrder) { EXPECT_EQ(HostHello::capabilities(GetParam().facts), GetParam().caps); }

namespace {
// Arguments are taken in the order of the Facts aggregate: watcher, guest, trusted, audio,
// printer, unlock, display count, extra.
HostHello::Facts facts(bool watcher, bool guest, bool trusted, bool audio, bool printer, bool unlock, size_t displays,
                       size_t extra) {
  // Any change to the field order of HostHello::Facts has to be matched here, or every row of the
  // table is misread.
  return {watcher, guest, trusted, audio, printer, unlock, displays, extra};
}
}  // namespace

// Mouse, keyboard and blackscreen appear only when trusted is true, and unlock needs both unlock
// and trusted. A guest loses clipboard, files, filemanage, print, unlock, power and blackscreen. A
// watcher gets only video and pointer, plus mouse and keyboard when trusted. Displays and
// multiscreen appear only in rows with more than one display.
INSTANTIATE_TEST_SUITE_P(
    Recipients, HostHelloCaps,
    ::testing::Values(
        CapsCase{"ownerEverything", facts(false, false, true, true, true, true, 2, 1),
                 {"video", "mouse", "keyboard", "blackscreen", "clipboard", "chat", "files", "filemanage", "audio", "draw",
                  "print", "unlock", "power", "displays", "multiscreen", "pointer", "quality", "stats"}},
        CapsCase{"ownerNothingOptional", facts(false, false, false, false, false, false, 1, 0),
                 {"video", "clipboard", "chat", "files", "filemanage", "draw", "power", "pointer", "quality", "stats"}},
        CapsCase{"ownerUnlockNeedsAccessibility", facts(false, false, false, false, false, true, 1, 0),
                 {"video", "clipboard", "chat", "files", "filemanage", "draw", "power", "pointer", "quality", "stats"}},
        CapsCase{"ownerTrustedNoUnlock", facts(false, false, true, false, true, false, 1, 0),
                 {"video", "mouse", "keyboard", "blackscreen", "clipboard", "chat", "files", "filemanage", "draw", "print",
                  "power", "pointer", "quality", "stats"}},
        CapsCase{"guestEverything", facts(false, true, true, true, true, true, 3, 2),
                 {"video", "mouse", "keyboard", "chat", "audio", "draw", "displays", "multiscreen", "pointer", "quality",
                  "stats"}},
        CapsCase{"guestUntrusted", facts(false, true, false, false, false, false, 1, 0),
                 {"video", "chat", "draw", "pointer", "quality", "stats"}},
        CapsCase{"watcherTrusted", facts(true, false, true, true, true, true, 2, 1),
                 {"video", "mouse", "keyboard", "pointer"}},
        CapsCase{"watcherUntrusted", facts(true, true, false, true, true, true, 2, 1), {"video", "pointer"}}),
    [](const auto& info) { return std::string(info.param.name); });
