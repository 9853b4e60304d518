// The primary viewer's data channels: what passes before sign-in, what a
// guest may use, where each command goes, and when input reaches the
// desktop.
#include <atomic>

#include "HostController/HostFixture.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

std::string opt(const std::optional<std::string>& s) { return s ? *s : "none"; }
std::string opt(std::optional<int64_t> v) { return v ? std::to_string(*v) : "none"; }

class ControlRouterTest : public HostFixture {
 protected:
  enum class Who { nobody, guest, admin };

  ControlRouterTest() {
    auto p = platform();
    p.inputTrusted = [this] { return trusted.load(); };
    host = HostController::makeSupport(p, "555000111", firebaseConfig(), pairing, std::string("123456"));
    observe(*host);
    recordTargets();
    playSessionStarts(*host);
    host->start();
    firebases[0]->comeUp();
    firebases[0]->join("s1");
    viewerSession = host->viewerHandle();
    control = host->hooks().makeControlHandler(viewerSession);
    pointer = host->hooks().makePointerHandler();
    file = host->hooks().makeFileHandler(viewerSession);
  }

  void signIn(Who who) {
    if (who == Who::nobody) return;
    host->viewer().restricted.setValue(who == Who::guest);
    host->viewer().gate.setValue(true);
    host->viewer().controllerToken.setValue("admin");
  }

  // Every target the router may reach notes its call.
  void recordTargets() {
    auto& k = host->hooks();
    auto note = [this](std::string s) { calls.push_back(std::move(s)); };
    k.handleLogin = [note](const std::string& pw, const std::weak_ptr<ViewerSession>&) { note("login " + pw); };
    k.handlePair = [note](const std::string& name, const std::weak_ptr<ViewerSession>&) { note("pair " + name); };
    k.switchDisplay = [note](std::optional<int64_t> id, const std::weak_ptr<ViewerSession>&) { note("display " + opt(id)); };
    k.setExtraScreens = [note](const std::vector<uint32_t>& ids, const std::weak_ptr<ViewerSession>&) {
      std::string s = "screens";
      for (auto id : ids) s += " " + std::to_string(id);
      note(s);
    };
    k.focusScreen = [note](std::optional<int64_t> id) { note("focus " + opt(id)); };
    k.drawStroke = [note](int64_t id, const std::vector<double>& flat, const std::string& color, double width,
                          bool keep, std::optional<double> hold, uint32_t display) {
      note("draw " + std::to_string(id) + " pts " + std::to_string(flat.size()) + " color '" + color + "' w " +
           std::to_string(width) + " keep " + std::to_string(keep) + " hold " + (hold ? std::to_string(*hold) : "none") +
           " on " + std::to_string(display));
    };
    k.drawUndo = [note] { note("draw-undo"); };
    k.drawClear = [note] { note("draw-clear"); };
    k.handlePower = [note](const std::string& a) { note("power " + a); };
    k.handleUnlock = [note](const std::string& pw) { note("unlock " + pw); };
    k.setQualityMode = [note](QualityMode m) { note("quality " + m.rawValue()); };
    k.setBlackScreen = [note](bool on, const std::string& scope) { note("blackscreen " + std::to_string(on) + " '" + scope + "'"); };
    k.grant = [note](const std::optional<std::string>& to) { note("grant " + opt(to)); };
    k.revoke = [note] { note("revoke"); };
    k.deny = [note](const std::optional<std::string>& to) { note("deny " + opt(to)); };
    k.kick = [note](const std::optional<std::string>& who) { note("kick " + opt(who)); };
    k.invite = [note](bool on) { note("invite " + std::to_string(on)); };
    k.handleFeature = [note](const ControlMessage& m) { note("feature " + m.t); };
    k.handleFileData = [note](const std::string& bytes) { note("file-data " + std::to_string(bytes.size())); };
    k.updatePointerInVideo = [note] { note("pointer-video"); };
  }

  // Hands frames to the control handler and answers what reached the main
  // queue and how many events the desktop got.
  std::pair<std::vector<std::string>, size_t> route(const std::vector<std::string>& frames) {
    calls.clear();
    for (const auto& f : frames) control(f);
    dispatcher.runUntilIdle();
    return {calls, poster->take().size()};
  }

  std::atomic<bool> trusted{true};
  std::shared_ptr<HostController> host;
  std::weak_ptr<ViewerSession> viewerSession;
  ControlRouter::FrameHandler control, pointer, file;
  std::vector<std::string> calls;
};

TEST_F(ControlRouterTest, WhatPassesBeforeSignInForAGuestAndForAnyOtherViewer) {
  struct Case {
    const char* frame;
    const char* before;  // what reaches the main queue, "" for nothing
    const char* guest;
    const char* admin;
  };
  const Case cases[] = {
      {R"({"t":"login","password":"pw"})", "login pw", "", ""},
      {R"({"t":"login"})", "", "", ""},
      {R"({"t":"pair"})", "pair ", "", ""},
      {R"({"t":"pair","name":"Laptop"})", "pair Laptop", "", ""},
      {R"({"t":"chat","text":"hi"})", "", "feature chat", "feature chat"},
      {R"({"t":"clip","text":"x"})", "", "", "feature clip"},
      {R"({"t":"file-get","path":"a"})", "", "", "feature file-get"},
      {R"({"t":"printers"})", "", "", "feature printers"},
      {R"({"t":"power","text":"lock"})", "", "", "power lock"},
      {R"({"t":"power"})", "", "", "power "},
      {R"({"t":"unlock","text":"secret"})", "", "", "unlock secret"},
      {R"({"t":"blackscreen","down":true,"text":"all"})", "", "", "blackscreen 1 'all'"},
      {R"({"t":"blackscreen"})", "", "", "blackscreen 0 ''"},
      {R"({"t":"display","id":2})", "", "display 2", "display 2"},
      {R"({"t":"display"})", "", "display none", "display none"},
      {R"({"t":"focus","id":1})", "", "focus 1", "focus 1"},
      {R"({"t":"draw","sid":3,"pts":[1,2,3,4],"color":"#f00","keep":true,"hold":1.5})", "",
       "draw 3 pts 4 color '#f00' w 4.000000 keep 1 hold 1.500000 on 1",
       "draw 3 pts 4 color '#f00' w 4.000000 keep 1 hold 1.500000 on 1"},
      {R"({"t":"draw-undo"})", "", "draw-undo", "draw-undo"},
      {R"({"t":"draw-clear"})", "", "draw-clear", "draw-clear"},
      {R"({"t":"quality","text":"best"})", "", "quality best", "quality best"},
      {R"({"t":"quality","text":"Best"})", "", "quality auto", "quality auto"},
      {R"({"t":"quality","text":"fast"})", "", "quality fast", "quality fast"},
      {R"({"t":"quality"})", "", "quality auto", "quality auto"},
      {R"({"t":"pointer-local","on":true})", "", "pointer-video", "pointer-video"},
      {R"({"t":"recv-stats","buf":10,"dec":2})", "", "", ""},
      {R"({"t":"ctl-grant","to":"s2"})", "", "grant s2", "grant s2"},
      {R"({"t":"ctl-revoke"})", "", "revoke", "revoke"},
      {R"({"t":"ctl-deny"})", "", "deny none", "deny none"},
      {R"({"t":"ctl-kick","who":"s3"})", "", "kick s3", "kick s3"},
      // A guest may not make a watch code: it would let further viewers in.
      {R"({"t":"ctl-invite","on":true})", "", "", "invite 1"},
      {R"({"t":"ctl-invite"})", "", "", "invite 0"},
      {R"({"t":"move","x":0.5,"y":0.5})", "", "", ""},
      {R"({"t":"nothing-known"})", "", "", ""},
      // Undecodable: dropped unanswered.
      {R"({"t":"power","text":5})", "", "", ""},
      {R"({"t":"chat","text":"hi")", "", "", ""},
      {R"({"text":"hi"})", "", "", ""},
  };
  for (Who who : {Who::nobody, Who::guest, Who::admin}) {
    signIn(who);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.frame);
      const char* expected = who == Who::nobody ? c.before : who == Who::guest ? c.guest : c.admin;
      auto [reached, events] = route({c.frame});
      EXPECT_EQ(reached, *expected ? std::vector<std::string>{expected} : std::vector<std::string>{})
          << (who == Who::nobody ? "before sign-in" : who == Who::guest ? "guest" : "admin");
      EXPECT_EQ(events, std::string(c.frame).find("move") != std::string::npos && who != Who::nobody ? 1u : 0u);
    }
  }
  EXPECT_TRUE(firebases[0]->sentOf("notice").empty()) << "nothing dropped is answered";
}

TEST_F(ControlRouterTest, TheSignedInViewersSmallSettingsTakeEffectAtOnceOrOnTheMainQueue) {
  signIn(Who::guest);
  control(R"({"t":"audio","down":true})");
  EXPECT_TRUE(host->viewer().soundOn.value()) << "on the receiving thread, before the main queue runs";
  control(R"({"t":"audio"})");
  EXPECT_FALSE(host->viewer().soundOn.value()) << "no `down` is off";

  route({R"({"t":"pointer-local","on":true})"});
  EXPECT_EQ(host->viewer().adminDrawsPointer, true);
  route({R"({"t":"pointer-local"})"});
  EXPECT_EQ(host->viewer().adminDrawsPointer, false);

  route({R"({"t":"recv-stats","buf":12.5,"dec":70000,"fps":30})"});
  EXPECT_EQ(host->viewer().viewerStats, LinkLog::ViewerStats(12.5, std::nullopt));
}

TEST_F(ControlRouterTest, ScreensUseTheFirstSixteenEntriesThatAreDisplayIds) {
  signIn(Who::admin);
  auto [reached, events] = route(
      {R"({"t":"screens","ids":[-1,0,4294967295,4294967296,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]})",
       R"({"t":"screens"})"});
  EXPECT_EQ(reached, (std::vector<std::string>{"screens 0 4294967295 5 6 7 8 9 10 11 12 13 14 15 16", "screens"}));
}

TEST_F(ControlRouterTest, DrawingOverAllScreensDoesNothingAndAStrokeHasItsDefaultWidth) {
  signIn(Who::admin);
  host->setDisplayID(2);
  EXPECT_EQ(route({R"({"t":"draw"})"}).first,
            std::vector<std::string>{"draw 0 pts 0 color '' w 4.000000 keep 0 hold none on 2"});
  host->setDisplayID(0);
  EXPECT_TRUE(route({R"({"t":"draw","sid":1,"pts":[1,2]})"}).first.empty());
}

TEST_F(ControlRouterTest, InputReachesTheDesktopOnlyWithPermissionAndControlOnBothChannels) {
  signIn(Who::guest);  // a guest that holds control may move the pointer and type
  const std::string move = R"({"t":"move","x":0.5,"y":0.5})";
  struct Case {
    const char* name;
    bool trusted;
    std::optional<std::string> token;
    size_t events;
  };
  const Case cases[] = {
      {"in control", true, "admin", 1},
      {"control with a watcher", true, "s7", 0},
      {"nobody in control", true, std::nullopt, 0},
      {"input not allowed", false, "admin", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trusted = c.trusted;
    host->viewer().controllerToken.setValue(c.token);
    control(move);
    pointer(move);
    dispatcher.runUntilIdle();
    EXPECT_EQ(poster->take().size(), 2 * c.events);
  }

  trusted = true;
  host->viewer().controllerToken.setValue("admin");
  pointer(R"({"t":"key","code":"KeyA","down":true})");
  pointer(R"({"t":"move","x":"0.5"})");  // undecodable
  dispatcher.runUntilIdle();
  EXPECT_EQ(poster->take().size(), 1u) << "any input kind on the pointer channel; a bad frame is dropped";

  host->viewer().gate.setValue(false);
  pointer(move);
  dispatcher.runUntilIdle();
  EXPECT_TRUE(poster->take().empty()) << "not before sign-in";
}

TEST_F(ControlRouterTest, FileFramesReachTheFeaturesOnlyFromASignedInViewerThatIsNoGuest) {
  file("abc");
  signIn(Who::guest);
  file("abcd");
  dispatcher.runUntilIdle();
  EXPECT_TRUE(calls.empty());
  signIn(Who::admin);
  file("abcde");
  dispatcher.runUntilIdle();
  EXPECT_EQ(calls, std::vector<std::string>{"file-data 5"});
}

TEST_F(ControlRouterTest, WorkOfAnEndedSessionDoesNothingOnTheMainQueue) {
  signIn(Who::admin);
  control(R"({"t":"power","text":"lock"})");
  file("abc");
  control(R"({"t":"display","id":2})");
  host->endSession("viewer left");
  calls.clear();  // the end's own steps
  dispatcher.runUntilIdle();
  EXPECT_TRUE(calls.empty());

  // Before sign-in too: a login of the old session reaches nobody.
  firebases[0]->join("s2");
  auto oldControl = control;
  oldControl(R"({"t":"login","password":"pw"})");
  host->endSession("viewer left");
  calls.clear();  // the end's own steps
  dispatcher.runUntilIdle();
  EXPECT_TRUE(calls.empty());
}

TEST_F(ControlRouterTest, HandlersOfAControllerThatIsGoneDropEverything) {
  signIn(Who::admin);
  host.reset();
  control(R"({"t":"power","text":"lock"})");
  control(R"({"t":"move","x":0.5,"y":0.5})");
  pointer(R"({"t":"move","x":0.5,"y":0.5})");
  file("abc");
  dispatcher.runUntilIdle();
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(poster->take().empty());
}

}  // namespace
