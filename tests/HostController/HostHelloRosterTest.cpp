// "hello" and the roster: the capabilities for each kind of viewer and
// machine, the facts read from the system (lock state, printers), and who
// the roster lists, to whom, with which invitation.
#include <unistd.h>

#include "HostController/SignedInFixture.h"
#include "TessalyLinux/LoginSessionLogind.h"
#include "TestSupport/LogindMock.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

using Words = std::vector<std::string>;

class HostHelloRoster : public SignedInFixture {
 protected:
  // Signs the viewer in and lets capture start; answers its "hello".
  json::Value helloAfterSignIn(bool guest, std::optional<std::string> email = std::nullopt) {
    signIn(guest, std::move(email));
    host->hooks().startCapture(viewerSession(), nullptr);
    dispatcher.runUntilIdle();
    auto hellos = sentToViewer("hello");
    return hellos.empty() ? json::Value() : hellos.front();
  }

  static Words words(const json::Value& caps) {
    Words out;
    for (const auto& c : caps) out.push_back(c.get<std::string>());
    return out;
  }

  std::vector<std::string> lpstatRuns() const {
    std::vector<std::string> out;
    for (const auto& r : runner->requests()) {
      std::string line = r.tool;
      for (const auto& a : r.arguments) line += " " + a;
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(HostHelloRoster, CapabilitiesFollowTheViewerAndTheMachine) {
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
    freshCapture(c.twoDisplays);
    capture.info->audio = c.audio;
    runner = std::make_shared<FakeProcessRunner>();
    runner->script("/usr/bin/lpstat", c.lpstat);
    makeHost(c.extras);
    host->platform().inputTrusted = [trusted = c.trusted] { return trusted; };
    host->setIsUnlockAllowed([unlock = c.unlock] { return unlock; });
    signIn(c.guest.value_or(false));
    if (!c.guest) host->viewer().accepted.reset();
    host->hooks().startCapture(viewerSession(), nullptr);
    dispatcher.runUntilIdle();

    const auto hellos = sentToViewer("hello");
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(words(hellos[0]["caps"]), c.caps);
    if (c.guest.value_or(false)) {
      EXPECT_TRUE(runner->requests().empty()) << "no printer listing for a guest";
    } else {
      ASSERT_EQ(runner->requests().size(), 1u);
      const auto run = runner->requests()[0];
      EXPECT_EQ(lpstatRuns(), Words{"/usr/bin/lpstat -p -d"});
      EXPECT_EQ(run.environment, (std::map<std::string, std::string>{{"LC_ALL", "C"}}));
      EXPECT_EQ(run.timeLimit, std::chrono::seconds(5));
    }
  }
}

TEST_F(HostHelloRoster, HelloTellsTheDisplaysTheLockAndControlThenCaptureAndPointer) {
  login->locked = true;
  makeHost();
  const auto hello = helloAfterSignIn(true);
  EXPECT_EQ(hello["v"], 1);
  EXPECT_EQ(hello["platform"], "macos");
  EXPECT_EQ(hello["display"], host->displayID());
  EXPECT_EQ(hello["displays"].size(), 3u) << "two displays and all screens";
  EXPECT_EQ(hello["locked"], true);
  EXPECT_EQ(hello["role"], "admin");
  EXPECT_EQ(hello["control"], true);
  EXPECT_EQ(typesSentToViewer(), (Words{"hello", "capture", "pointer-video", "roster"}));
  EXPECT_EQ(sentToViewer("capture")[0]["mode"], host->capturer().captureMode());
  EXPECT_EQ(sentToViewer("pointer-video")[0]["on"], host->pointerInVideo());
}

TEST_F(HostHelloRoster, HelloSaysNoControlWhileAWatcherHoldsIt) {
  makeHost();
  signIn(false);
  host->viewer().controllerToken.setValue("w1");
  host->hooks().startCapture(viewerSession(), nullptr);
  dispatcher.runUntilIdle();
  EXPECT_EQ(sentToViewer("hello").at(0)["control"], false);
}

TEST_F(HostHelloRoster, TheLockStateComesFromLogind) {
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
  auto session = std::make_shared<LoginSessionLogind>(options);

  for (bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    logind.setLockedHint(path, locked);
    freshCapture();
    makeHost();
    host->platform().loginSession = session;
    EXPECT_EQ(helloAfterSignIn(true)["locked"], locked);
  }
}

TEST_F(HostHelloRoster, TheRosterNamesThePrimaryViewerAndTheWatchersInTheOrderTheyCameIn) {
  makeHost();
  host->broadcastRoster();
  EXPECT_TRUE(sentToViewer("roster").empty()) << "nothing for a viewer not signed in yet";

  // Watchers admitted as B (first) then A, each with its own peer.
  auto addWatcher = [this](const std::string& session, uint64_t gen, const std::string& name) {
    auto w = std::make_shared<Watcher>(session, gen, std::nullopt, std::nullopt, name, SessionSource(), dispatcher.now());
    w->gate = true;
    w->peer = PeerSession::create(dispatcher, webrtc, {}, dispatcher.main(), {});
    peersMade.push_back(webrtc.record);
    webrtc.record->channel("control")->setState(DataChannelState::open);
    host->watchers()[session] = w;
  };
  addWatcher("zz-b", 1, "B");
  addWatcher("aa-a", 2, "A");

  for (const std::optional<std::string>& email : {std::optional<std::string>(), std::optional<std::string>("ann@example.com")}) {
    SCOPED_TRACE(email.value_or("no e-mail"));
    signIn(true, email);
    const int before = viewersChanges;
    host->broadcastRoster();
    EXPECT_EQ(viewersChanges, before + 1);
    const auto roster = sentToViewer("roster").back();
    EXPECT_EQ(roster["you"], "admin");
    EXPECT_EQ(roster["controller"], "admin");
    EXPECT_EQ(roster["max"], 20);
    const json::Value viewers = roster["viewers"];
    ASSERT_EQ(viewers.size(), 3u);
    EXPECT_EQ(viewers[0], (json::Value{{"id", "admin"}, {"name", email.value_or("Admin")}, {"role", "admin"}}));
    EXPECT_EQ(viewers[1], (json::Value{{"id", "zz-b"}, {"name", "B"}, {"role", "watcher"}}));
    EXPECT_EQ(viewers[2], (json::Value{{"id", "aa-a"}, {"name", "A"}, {"role", "watcher"}}));
    for (size_t peer : {size_t{1}, size_t{2}}) {
      const auto theirs = sentToViewer("roster", peer).back();
      EXPECT_EQ(theirs["you"], peer == 1 ? "zz-b" : "aa-a");
      EXPECT_EQ(theirs["viewers"], viewers);
      EXPECT_FALSE(theirs.contains("invite"));
    }
  }
}

TEST_F(HostHelloRoster, OnlyAUsableWatchCodeIsOfferedAndShownAsTyped) {
  makeHost();
  signIn(true);
  const Date now = host->tempKeeper().now();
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
    host->watchCode() = c.code;
    host->broadcastRoster();
    const auto roster = sentToViewer("roster").back();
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
