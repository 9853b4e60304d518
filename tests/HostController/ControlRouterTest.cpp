// The primary viewer's data channels: what passes before sign-in, what a
// guest may use, where each command goes, and when input reaches the
// desktop. The router runs over fake roads that note every call, with a
// real injector over a recording event poster.
#include <gtest/gtest.h>

#include <atomic>

#include "HostController/SignedInFixture.h"
#include "TestSupport/HostInside.h"
#include "TessalyCore/HostController/ControlRouter.h"
#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/RecordingEventPoster.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

std::string opt(const std::optional<std::string>& s) { return s ? *s : "none"; }
std::string opt(std::optional<int64_t> v) { return v ? std::to_string(*v) : "none"; }

// Every road the router may take notes its call.
class FakeRoads final : public ControlRouter::Input,
                        public ControlRouter::SignIn,
                        public ControlRouter::Screens,
                        public ControlRouter::Overlays,
                        public ControlRouter::Computer,
                        public ControlRouter::Watchers,
                        public ControlRouter::Features {
 public:
  std::shared_ptr<InputInjector> inputInjector() override { return injector; }
  std::function<bool()> inputTrusted() override { return trusted; }
  void handleLogin(const std::string& pw, const std::weak_ptr<ViewerSession>&) override { note("login " + pw); }
  void handlePair(const std::string& name, const std::weak_ptr<ViewerSession>&) override { note("pair " + name); }
  void switchDisplay(std::optional<int64_t> id, const std::weak_ptr<ViewerSession>&) override {
    note("display " + opt(id));
  }
  void setExtraScreens(const std::vector<uint32_t>& ids, const std::weak_ptr<ViewerSession>&) override {
    std::string s = "screens";
    for (auto id : ids) s += " " + std::to_string(id);
    note(s);
  }
  void focusScreen(std::optional<int64_t> id) override { note("focus " + opt(id)); }
  void setQualityMode(QualityMode m) override { note("quality " + m.rawValue()); }
  void updatePointerInVideo() override { note("pointer-video"); }
  uint32_t shownDisplay() const override { return display; }
  void drawStroke(int64_t id, const std::vector<double>& flat, const std::string& color, double width, bool keep,
                  std::optional<double> hold, uint32_t on) override {
    note("draw " + std::to_string(id) + " pts " + std::to_string(flat.size()) + " color '" + color + "' w " +
         std::to_string(width) + " keep " + std::to_string(keep) + " hold " + (hold ? std::to_string(*hold) : "none") +
         " on " + std::to_string(on));
  }
  void drawUndo() override { note("draw-undo"); }
  void drawClear() override { note("draw-clear"); }
  void setBlackScreen(bool on, const std::string& scope) override {
    note("blackscreen " + std::to_string(on) + " '" + scope + "'");
  }
  void handlePower(const std::string& a) override { note("power " + a); }
  void handleUnlock(const std::string& pw) override { note("unlock " + pw); }
  void grant(const std::optional<std::string>& to) override { note("grant " + opt(to)); }
  void revoke() override { note("revoke"); }
  void deny(const std::optional<std::string>& to) override { note("deny " + opt(to)); }
  void kick(const std::optional<std::string>& who) override { note("kick " + opt(who)); }
  void invite(bool on) override { note("invite " + std::to_string(on)); }
  void handleFeature(const ControlMessage& m) override { note("feature " + m.t); }
  void handleFileData(const std::string& bytes) override { note("file-data " + std::to_string(bytes.size())); }

  void note(std::string s) { calls->push_back(std::move(s)); }

  std::shared_ptr<InputInjector> injector;
  std::function<bool()> trusted;
  uint32_t display = 1;
  // Outlives the roads, for a test that lets them go.
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
};

// The main queue, counting what is posted to it.
class CountingExecutor final : public Executor {
 public:
  explicit CountingExecutor(Executor& inner) : inner_(inner) {}
  void post(std::function<void()> work) override {
    ++posts;
    inner_.post(std::move(work));
  }
  TaskHandle postAfter(Duration delay, std::function<void()> work, Duration leeway) override {
    ++posts;
    return inner_.postAfter(delay, std::move(work), leeway);
  }
  MonoTime now() const override { return inner_.now(); }
  bool isCurrent() const override { return inner_.isCurrent(); }
  const std::string& label() const override { return inner_.label(); }

  std::atomic<int> posts{0};

 private:
  Executor& inner_;
};

class ControlRouterTest : public ::testing::Test {
 protected:
  enum class Who { nobody, guest, admin };

  ControlRouterTest() {
    roads->injector = std::make_shared<InputInjector>(
        dispatcher, poster, [] { return Rect{0, 0, 1000, 800}; }, [] { return std::vector<Rect>{}; });
    roads->trusted = [this] { return trusted.load(); };
    router = ControlRouter::make(mainQueue, gate,
                                 ControlRouter::Roads{roads, roads, roads, roads, roads, roads, roads});
    control = router->controlHandler(viewerSession);
    pointer = router->pointerHandler(viewerSession);
    file = router->fileHandler(viewerSession);
  }

  void signIn(Who who) {
    if (who == Who::nobody) return;
    gate->restricted.setValue(who == Who::guest);
    gate->signedIn.setValue(true);
    gate->controllerToken.setValue(ControlHolder::primary());
  }

  // Hands frames to the control handler and answers what reached the main
  // queue and how many events the desktop got.
  std::pair<std::vector<std::string>, size_t> route(const std::vector<std::string>& frames) {
    calls->clear();
    for (const auto& f : frames) control(f);
    dispatcher.runUntilIdle();
    return {*calls, poster->take().size()};
  }

  VirtualDispatcher dispatcher;
  CountingExecutor mainQueue{dispatcher.main()};
  std::shared_ptr<RecordingEventPoster> poster = std::make_shared<RecordingEventPoster>();
  std::atomic<bool> trusted{true};
  std::shared_ptr<InputGate> gate = std::make_shared<InputGate>();
  std::shared_ptr<ViewerSession> viewerSession = ViewerSession::make(dispatcher.main(), gate);
  std::shared_ptr<FakeRoads> roads = std::make_shared<FakeRoads>();
  std::shared_ptr<std::vector<std::string>> calls = roads->calls;
  std::shared_ptr<ControlRouter> router;
  ControlRouter::FrameHandler control, pointer, file;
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
  }

TEST_F(ControlRouterTest, TheSignedInViewersSmallSettingsTakeEffectAtOnceOrOnTheMainQueue) {
  signIn(Who::guest);
  control(R"({"t":"audio","down":true})");
  EXPECT_TRUE(gate->soundOn.value()) << "on the receiving thread, before the main queue runs";
  control(R"({"t":"audio"})");
  EXPECT_FALSE(gate->soundOn.value()) << "no `down` is off";

  route({R"({"t":"pointer-local","on":true})"});
  EXPECT_EQ(viewerSession->adminDrawsPointer, true);
  route({R"({"t":"pointer-local"})"});
  EXPECT_EQ(viewerSession->adminDrawsPointer, false);

  route({R"({"t":"recv-stats","buf":12.5,"dec":70000,"fps":30})"});
  EXPECT_EQ(viewerSession->viewerStats, LinkLog::ViewerStats(12.5, std::nullopt));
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
  roads->display = (2);
  EXPECT_EQ(route({R"({"t":"draw"})"}).first,
            std::vector<std::string>{"draw 0 pts 0 color '' w 4.000000 keep 0 hold none on 2"});
  roads->display = (0);
  EXPECT_TRUE(route({R"({"t":"draw","sid":1,"pts":[1,2]})"}).first.empty());
}

TEST_F(ControlRouterTest, InputReachesTheDesktopOnlyWithPermissionAndControlOnBothChannels) {
  signIn(Who::guest);  // a guest that holds control may move the pointer and type
  const std::string move = R"({"t":"move","x":0.5,"y":0.5})";
  struct Case {
    const char* name;
    bool trusted;
    ControlHolder holder;
    size_t events;
  };
  const Case cases[] = {
      {"in control", true, ControlHolder::primary(), 1},
      {"control with a watcher", true, ControlHolder::watcher("s7"), 0},
      {"control with a watcher whose session id reads admin", true, ControlHolder::watcher("admin"), 0},
      {"nobody in control", true, ControlHolder::none(), 0},
      {"input not allowed", false, ControlHolder::primary(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trusted = c.trusted;
    gate->controllerToken.setValue(c.holder);
    control(move);
    pointer(move);
    dispatcher.runUntilIdle();
    EXPECT_EQ(poster->take().size(), 2 * c.events);
  }

  trusted = true;
  gate->controllerToken.setValue(ControlHolder::primary());
  pointer(R"({"t":"key","code":"KeyA","down":true})");
  pointer(R"({"t":"move","x":"0.5"})");  // undecodable
  dispatcher.runUntilIdle();
  EXPECT_EQ(poster->take().size(), 1u) << "any input kind on the pointer channel; a bad frame is dropped";

  gate->signedIn.setValue(false);
  pointer(move);
  dispatcher.runUntilIdle();
  EXPECT_TRUE(poster->take().empty()) << "not before sign-in";
}

TEST_F(ControlRouterTest, FileFramesReachTheFeaturesOnlyFromASignedInViewerThatIsNoGuest) {
  file("abc");
  signIn(Who::guest);
  file("abcd");
  dispatcher.runUntilIdle();
  EXPECT_TRUE(calls->empty());
  signIn(Who::admin);
  file("abcde");
  dispatcher.runUntilIdle();
  EXPECT_EQ(*calls, std::vector<std::string>{"file-data 5"});
}

TEST_F(ControlRouterTest, InputAndSoundNeverPassThroughTheMainQueueAndCommandsKeepTheirOrderThere) {
  signIn(Who::admin);
  auto postsFor = [this](const ControlRouter::FrameHandler& handler, const std::string& text) {
    const int before = mainQueue.posts.load();
    handler(text);
    return mainQueue.posts.load() - before;
  };
  EXPECT_EQ(postsFor(pointer, R"({"t":"move","x":0.25,"y":0.75})"), 0);
  EXPECT_EQ(postsFor(control, R"({"t":"move","x":0.25,"y":0.75})"), 0);
  EXPECT_EQ(postsFor(control, R"({"t":"key","code":"KeyA","down":true})"), 0);
  EXPECT_EQ(postsFor(control, R"({"t":"audio","down":true})"), 0) << "sound switches where it arrives";
  EXPECT_TRUE(gate->soundOn.value());
  dispatcher.runUntilIdle();
  EXPECT_EQ(poster->take().size(), 3u);

  EXPECT_EQ(postsFor(control, R"({"t":"pointer-local","on":true})"), 1);
  EXPECT_EQ(postsFor(control, R"({"t":"pointer-local","on":false})"), 1);
  EXPECT_EQ(postsFor(file, "abc"), 1);
  dispatcher.runUntilIdle();
  EXPECT_EQ(viewerSession->adminDrawsPointer, false) << "the later choice wins";
  EXPECT_EQ(*calls, (std::vector<std::string>{"pointer-video", "pointer-video", "file-data 3"}));
}

TEST_F(ControlRouterTest, WorkOfAnEndedSessionDoesNothingOnTheMainQueue) {
  signIn(Who::admin);
  control(R"({"t":"power","text":"lock"})");
  file("abc");
  control(R"({"t":"display","id":2})");
  viewerSession->markEnded();
  dispatcher.runUntilIdle();
  EXPECT_TRUE(calls->empty());

  // Before sign-in too: a login of the old session reaches nobody.
  gate->signedIn.setValue(false);
  auto next = ViewerSession::make(dispatcher.main(), gate);
  auto oldControl = control;
  control = router->controlHandler(next);
  oldControl(R"({"t":"login","password":"pw"})");
  dispatcher.runUntilIdle();
  EXPECT_TRUE(calls->empty());
  control(R"({"t":"login","password":"pw"})");
  dispatcher.runUntilIdle();
  EXPECT_EQ(*calls, std::vector<std::string>{"login pw"}) << "the new session's handler";
}

TEST_F(ControlRouterTest, HandlersOfAHostThatIsGoneDropEverything) {
  signIn(Who::admin);
  roads.reset();  // the roads' provider: the host
  control(R"({"t":"power","text":"lock"})");
  control(R"({"t":"move","x":0.5,"y":0.5})");
  pointer(R"({"t":"move","x":0.5,"y":0.5})");
  file("abc");
  dispatcher.runUntilIdle();
  EXPECT_TRUE(calls->empty());
  EXPECT_TRUE(poster->take().empty());
  EXPECT_FALSE(router->controlHandler(viewerSession)) << "no handler is made for a host that is gone";
}

TEST_F(ControlRouterTest, WorkQueuedBeforeTheRoadsWentDoesNothing) {
  signIn(Who::admin);
  control(R"({"t":"power","text":"lock"})");
  file("abc");
  roads.reset();
  dispatcher.runUntilIdle();
  EXPECT_TRUE(calls->empty());
}

// ---- on the whole host: each command reaches the step that owns it ----

class ControlRouterOnHost : public SignedInFixture {};

TEST_F(ControlRouterOnHost, EachCommandReachesTheStepThatOwnsIt) {
  std::vector<std::string> chat;
  makeHost();
  host->setOnChat([&](const std::string& line) { chat.push_back(line); });
  signIn(false);
  inside(*host).features().begin(inside(*host).viewer().peer, true);
  auto control = HostControllerInside(*host).controlHandler(viewerSession());
  auto file = HostControllerInside(*host).fileHandler(viewerSession());
  ASSERT_TRUE(control && file);
  auto frame = [&](const std::string& text) {
    control(text);
    dispatcher.runUntilIdle();
  };
  auto strokes = [&] { return inside(*host).overlays().whiteboard().store().strokes.size(); };

  frame(R"({"t":"draw","sid":1,"pts":[0.1,0.1,0.2,0.2],"color":"#ff0000"})");
  frame(R"({"t":"draw","sid":2,"pts":[0.3,0.3,0.4,0.4],"color":"#ff0000"})");
  EXPECT_EQ(strokes(), 2u);
  frame(R"({"t":"draw-undo"})");
  EXPECT_EQ(strokes(), 1u);
  frame(R"({"t":"draw-clear"})");
  EXPECT_EQ(strokes(), 0u);

  frame(R"({"t":"quality","text":"best"})");
  EXPECT_EQ(inside(*host).viewer().qualityMode, QualityMode::named("best"));
  frame(R"({"t":"display","id":2})");
  EXPECT_EQ(inside(*host).displayID(), 2u);
  frame(R"({"t":"chat","text":"hello there"})");
  EXPECT_EQ(chat, std::vector<std::string>{"hello there"});
  frame(R"({"t":"power","text":"no-such-action"})");
  EXPECT_EQ(sentToViewer("power-result").size(), 1u);
  frame(R"({"t":"unlock","text":"secret"})");
  EXPECT_EQ(sentToViewer("unlock-result").size(), 1u);
  frame(R"({"t":"blackscreen","down":true})");
  EXPECT_FALSE(sentToViewer("blackscreen").empty());
  frame(R"({"t":"login","password":"pw"})");  // signed in already: nothing
  EXPECT_TRUE(inside(*host).viewer().gate.value());
  host->disconnectViewer();
}

}  // namespace
