// "hello" and the roster over their own fake road: the capabilities for
// each kind of viewer and machine, the facts read from the system (lock
// state, printers), and who the roster lists, to whom, with which
// invitation.
#include <unistd.h>

#include "HostController/FakeLoginSession.h"
#include "HostController/PictureStepFixture.h"
#include "TessalyCore/HostController/HelloRoster.h"
#include "TessalyLinux/LoginSessionLogind.h"
#include "TestSupport/FakeProcessRunner.h"
#include "TestSupport/LogindMock.h"

using namespace tessaly;
using namespace tessaly::test;

namespace {

using Words = std::vector<std::string>;

class FakeHelloRoad final : public HelloRoster::Road {
 public:
  explicit FakeHelloRoad(std::shared_ptr<ViewerSession> session) : session(std::move(session)) {}
  ViewerSession& current() override { return *session; }
  std::vector<std::shared_ptr<Watcher>> signedInWatchers() const override { return watchers; }
  std::vector<DisplayInfo>& displays() override { return listed; }
  uint32_t displayID() const override { return shown; }
  bool isUnlockAllowed() const override { return unlock; }
  bool pointerInVideo() const override { return pointerPainted; }
  std::optional<WatchCode>& watchCode() override { return code; }
  void refreshQuality() override { calls.push_back("refresh quality"); }
  void viewersChanged() override { calls.push_back("viewers changed"); }

  std::shared_ptr<ViewerSession> session;
  std::vector<std::shared_ptr<Watcher>> watchers;
  std::vector<DisplayInfo> listed;
  uint32_t shown = 1;
  bool unlock = false;
  bool pointerPainted = true;
  std::optional<WatchCode> code;
  std::vector<std::string> calls;
};

class HelloRosterStep : public PictureStepFixture {
 protected:
  HelloRosterStep() {
    platform.dispatcher = &dispatcher;
    platform.capture = capture.platform;
    platform.loginSession = login;
    platform.inputTrusted = [] { return true; };
    road->listed = listing();
    make();
  }

  // The step, with a print service over the runner of now.
  void make() {
    platform.processes = runner;
    step = HelloRoster::make(platform, std::make_shared<PrintService>(PrintService::lpTool, PrintService::lpstatTool,
                                                                      runner),
                             picture.capturer(), 20, road);
  }

  // Reads the facts and sends "hello" as the capture start does.
  void hello(bool guest) {
    step->readFacts(guest, session, [this](const HelloRoster::Facts& facts) { step->sendHello(facts); });
    dispatcher.runUntilIdle();
  }
  json::Value helloAfterSignIn(bool guest, std::optional<std::string> email = std::nullopt) {
    signIn(*session, 0, guest);
    session->viewerEmail = std::move(email);
    hello(guest);
    auto hellos = sentTo(0, "hello");
    return hellos.empty() ? json::Value() : hellos.front();
  }

  static Words words(const json::Value& caps) {
    Words out;
    for (const auto& c : caps) out.push_back(c.get<std::string>());
    return out;
  }

  std::shared_ptr<FakeLoginSession> login = std::make_shared<FakeLoginSession>();
  std::shared_ptr<FakeProcessRunner> runner = std::make_shared<FakeProcessRunner>();
  HostPlatform platform;
  std::shared_ptr<ViewerSession> session = ViewerSession::make(dispatcher.main());
  std::shared_ptr<FakeHelloRoad> road = std::make_shared<FakeHelloRoad>(session);
  std::shared_ptr<HelloRoster> step;
};

TEST_F(HelloRosterStep, CapabilitiesFollowTheViewerAndTheMachine) {
  struct Case {
    const char* name;
    std::optional<bool> guest;  // none: no accepted answer kept
    bool trusted;
    bool audio;
    bool twoDisplays;
    int extras;
    std::optional<std::string> lpstat;  // none: the tool fails
    bool unlock;
    Words caps;
  };
  const std::string printers = "printer Office is idle.  enabled since Mon\nsystem default destination: Office\n";
  const Case cases[] = {
      {"guest, trusted, one display", true, true, true, false, 0, printers, true,
       {"video", "mouse", "keyboard", "chat", "audio", "draw", "pointer", "quality", "stats"}},
      {"guest, not trusted, no sound, two displays and a track", true, false, false, true, 1, printers, false,
       {"video", "chat", "draw", "displays", "multiscreen", "pointer", "quality", "stats"}},
      {"owner with a printer, unlock allowed", false, true, true, true, 0, printers, true,
       {"video", "mouse", "keyboard", "blackscreen", "clipboard", "chat", "files", "filemanage", "audio", "draw",
        "print", "unlock", "power", "displays", "pointer", "quality", "stats"}},
      {"owner, no printer listed, unlock without trust", false, false, true, false, 0,
       std::string("no system default destination\n"), true,
       {"video", "clipboard", "chat", "files", "filemanage", "audio", "draw", "power", "pointer", "quality",
        "stats"}},
      {"owner, the listing fails", false, true, false, false, 0, std::nullopt, false,
       {"video", "mouse", "keyboard", "blackscreen", "clipboard", "chat", "files", "filemanage", "draw", "power",
        "pointer", "quality", "stats"}},
      {"no accepted answer: the full list", std::nullopt, true, true, false, 0, printers, false,
       {"video", "mouse", "keyboard", "blackscreen", "clipboard", "chat", "files", "filemanage", "audio", "draw",
        "print", "power", "pointer", "quality", "stats"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peersMade.clear();
    displays(c.twoDisplays ? 2 : 1);
    road->listed = listing();
    capture.info->audio = c.audio;
    runner = std::make_shared<FakeProcessRunner>();
    runner->script("/usr/bin/lpstat", c.lpstat);
    make();
    platform.inputTrusted = [trusted = c.trusted] { return trusted; };
    road->unlock = c.unlock;
    signIn(*session, c.extras, c.guest.value_or(false));
    if (!c.guest) session->accepted.reset();
    hello(c.guest.value_or(false));

    const auto hellos = sentTo(0, "hello");
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(words(hellos[0]["caps"]), c.caps);
    if (c.guest.value_or(false)) {
      EXPECT_TRUE(runner->requests().empty()) << "no printer listing for a guest";
    } else {
      ASSERT_EQ(runner->requests().size(), 1u);
      const auto run = runner->requests()[0];
      EXPECT_EQ(run.tool, "/usr/bin/lpstat");
      EXPECT_EQ(run.arguments, (Words{"-p", "-d"}));
      EXPECT_EQ(run.environment, (std::map<std::string, std::string>{{"LC_ALL", "C"}}));
      EXPECT_EQ(run.timeLimit, std::chrono::seconds(5));
    }
  }
}

TEST_F(HelloRosterStep, HelloTellsTheDisplaysTheLockAndControlThenCaptureAndPointer) {
  login->locked = true;
  for (bool painted : {true, false}) {
    SCOPED_TRACE(painted ? "the pointer painted" : "the pointer left out");
    peersMade.clear();
    road->pointerPainted = painted;
    const auto hello = helloAfterSignIn(true);
    EXPECT_EQ(hello["v"], 1);
    EXPECT_EQ(hello["platform"], "macos");
    EXPECT_EQ(hello["display"], 1);
    EXPECT_EQ(hello["displays"].size(), 3u) << "two displays and all screens";
    EXPECT_EQ(hello["locked"], true);
    EXPECT_EQ(hello["role"], "admin");
    EXPECT_EQ(hello["control"], true);
    EXPECT_EQ(typesSentTo(0), (Words{"hello", "capture", "pointer-video"}));
    EXPECT_EQ(sentTo(0, "capture")[0]["mode"], picture.capturer().captureMode());
    EXPECT_EQ(sentTo(0, "pointer-video")[0]["on"], painted);
  }
}

TEST_F(HelloRosterStep, HelloSaysNoControlWhileAWatcherHoldsItAndNothingGoesWithoutAPeer) {
  signIn(*session, 0, false);
  session->controllerToken.setValue(ControlHolder::watcher("w1"));
  hello(false);
  EXPECT_EQ(sentTo(0, "hello").at(0)["control"], false);

  // Without a peer, and for an ended session, nothing is sent.
  session->peer = nullptr;
  step->sendHello(HelloRoster::Facts{});
  session->peer = makePeer();
  session->markEnded();
  hello(false);
  EXPECT_TRUE(sentTo(1).empty());
}

TEST_F(HelloRosterStep, TheLockStateComesFromLogind) {
  if (auto why = LogindMock::unavailable()) GTEST_SKIP() << *why;
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  LogindMock logind(bus);
  ASSERT_TRUE(logind.running());
  const uid_t uid = 4242;
  const std::string path = logind.addSession("c3", uid, "tester", true);
  LoginSessionLogind::Options options;
  options.busAddress = bus.address();
  options.uid = uid;
  options.timeout = std::chrono::seconds(20);
  platform.loginSession = std::make_shared<LoginSessionLogind>(options);

  for (bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    logind.setLockedHint(path, locked);
    peersMade.clear();
    EXPECT_EQ(helloAfterSignIn(true)["locked"], locked);
  }
}

TEST_F(HelloRosterStep, TheRosterNamesThePrimaryViewerAndTheWatchersInTheOrderTheyCameIn) {
  step->broadcastRoster();
  EXPECT_EQ(road->calls, (Words{"refresh quality", "viewers changed"})) << "the quality first, the owner last";

  // Watchers admitted as B (first) then A, each with its own peer; the road
  // answers them in its own order.
  signIn(*session);
  auto b = watcher("zz-b", 1, "B");
  auto a = watcher("aa-a", 2, "A");
  road->watchers = {a, b};

  for (const std::optional<std::string>& email : {std::optional<std::string>(), std::optional<std::string>("ann@example.com")}) {
    SCOPED_TRACE(email.value_or("no e-mail"));
    session->viewerEmail = email;
    road->calls.clear();
    step->broadcastRoster();
    EXPECT_EQ(road->calls, (Words{"refresh quality", "viewers changed"}));
    const auto roster = sentTo(0, "roster").back();
    EXPECT_EQ(roster["you"], "admin");
    EXPECT_EQ(roster["controller"], "admin");
    EXPECT_EQ(roster["max"], 20);
    const json::Value viewers = roster["viewers"];
    ASSERT_EQ(viewers.size(), 3u);
    EXPECT_EQ(viewers[0], (json::Value{{"id", "admin"}, {"name", email.value_or("Admin")}, {"role", "admin"}}));
    EXPECT_EQ(viewers[1], (json::Value{{"id", "zz-b"}, {"name", "B"}, {"role", "watcher"}}));
    EXPECT_EQ(viewers[2], (json::Value{{"id", "aa-a"}, {"name", "A"}, {"role", "watcher"}}));
    for (size_t peer : {size_t{1}, size_t{2}}) {
      const auto theirs = sentTo(peer, "roster").back();
      EXPECT_EQ(theirs["you"], peer == 1 ? "zz-b" : "aa-a");
      EXPECT_EQ(theirs["viewers"], viewers);
      EXPECT_FALSE(theirs.contains("invite"));
    }
  }

  // A primary viewer not signed in is neither listed nor sent the roster.
  session->gate.setValue(false);
  const auto toPrimary = sentTo(0, "roster").size();
  step->broadcastRoster();
  EXPECT_EQ(sentTo(0, "roster").size(), toPrimary);
  EXPECT_EQ(sentTo(1, "roster").back()["viewers"].size(), 2u);
}

TEST_F(HelloRosterStep, OnlyAUsableWatchCodeIsOfferedAndShownAsTyped) {
  signIn(*session);
  const Date now = Date::now(dispatcher.wallClock());
  struct Case {
    const char* name;
    std::optional<WatchCode> code;
    std::optional<std::string> shown;
  };
  WatchCode open("123456", now);
  WatchCode off("123456", now);
  off.switchOff();
  WatchCode expiringNow("123456", now);
  expiringNow.expires = now;
  WatchCode five("12345", now);
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt},
      {"open", open, "123 456"},
      {"switched off", off, std::nullopt},
      {"expiring this instant", expiringNow, std::nullopt},
      {"five characters", five, "12345"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    road->code = c.code;
    step->broadcastRoster();
    const auto roster = sentTo(0, "roster").back();
    if (!c.shown) {
      EXPECT_FALSE(roster.contains("invite"));
      continue;
    }
    ASSERT_TRUE(roster.contains("invite"));
    EXPECT_EQ(roster["invite"]["code"], *c.shown);
    EXPECT_DOUBLE_EQ(roster["invite"]["until"].get<double>(), c.code->expires.ms());
  }
}

}  // namespace
