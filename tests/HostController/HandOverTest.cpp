// Control among the viewers and the watch code. The hand-over on its own,
// over a fake road: what each command changes and asks for, and what it
// leaves alone. Then along the whole host, driven by the primary viewer's
// commands through the real router: every change of control releases what
// the old holder held down before the new holder's input and tells every
// viewer, a kick ends the watcher, and a guest opens no watch code.
#include "HostController/WatcherFixture.h"
#include "TessalyCore/HostController/HandOver.h"
#include "TestSupport/HostInside.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

// What the hand-over asks of the host, recorded in order in `calls`.
class FakeHandOverRoad final : public HandOver::Road {
 public:
  ViewerSession& current() override { return *session; }
  void changeController(const ControlHolder& holder) override {
    calls.push_back("changeController " + holder.rosterName().value_or("nobody"));
    session->controllerToken.setValue(holder);
  }
  void endWatcher(const std::shared_ptr<Watcher>& watcher, const std::string& reason, bool drop,
                  const std::optional<std::string>& notice) override {
    calls.push_back("endWatcher " + watcher->session + " " + reason + (drop ? " drop " : " ") + notice.value_or("-"));
  }
  void broadcastRoster() override { calls.push_back("broadcastRoster"); }

  std::shared_ptr<ViewerSession> session;
  std::vector<std::string> calls;
};

class HandOvers : public ::testing::Test {
 protected:
  HandOvers() {
    TempPasswordKeeper::Hooks hooks;
    hooks.publish = [this](const SignalMessage& m) { announcements.push_back(m); };
    temp = TempPasswordKeeper::make(dispatcher.main(), dispatcher.wallClock(), std::move(hooks));
    road.session = ViewerSession::make(dispatcher.main());
    handOver = HandOver::make({.watchers = watchers, .watchCode = watchCode, .temp = *temp}, road);
  }

  void primaryIn() {
    road.session->peer = PeerSession::create(dispatcher, webrtc, {}, dispatcher.main(), {});
    road.session->gate.setValue(true);
    road.session->controllerToken.setValue(ControlHolder::primary());
  }

  // A watcher with a peer whose control channel is open.
  std::shared_ptr<FakePeerRecord> admit(const std::string& session, bool signedIn) {
    auto w = std::make_shared<Watcher>(session, watchers.size() + 1, std::nullopt, std::nullopt, "Viewer " + session,
                                       SessionSource(), dispatcher.now());
    w->gate = signedIn;
    w->peer = PeerSession::create(dispatcher, webrtc, {}, dispatcher.main(), {});
    webrtc.record->channel("control")->setState(DataChannelState::open);
    dispatcher.runUntilIdle();
    watchers[session] = w;
    return webrtc.record;
  }

  static std::vector<std::string> typesOn(const std::shared_ptr<FakePeerRecord>& record) {
    std::vector<std::string> out;
    for (const auto& s : record->channel("control")->sent())
      if (auto v = json::parse(s.bytes)) out.push_back((*v)["t"].get<std::string>());
    return out;
  }
  // As the roster names the holder.
  std::optional<std::string> token() { return road.session->controllerToken.value().rosterName(); }

  VirtualDispatcher dispatcher;
  FakePeerConnectionFactory webrtc;
  std::map<std::string, std::shared_ptr<Watcher>> watchers;
  std::optional<WatchCode> watchCode;
  std::vector<SignalMessage> announcements;
  std::shared_ptr<TempPasswordKeeper> temp;
  FakeHandOverRoad road;
  std::shared_ptr<HandOver> handOver;
};

TEST_F(HandOvers, GrantRevokeAndDenyChangeControlOnlyWhenTheyShould) {
  primaryIn();
  auto w1 = admit("w1", true);
  auto pending = admit("pending", false);
  struct Step {
    const char* name;
    std::function<void()> command;
    std::optional<std::string> token;
    std::vector<std::string> calls;
    std::vector<std::string> toWatcher;
  };
  const Step steps[] = {
      {"grant to a watcher still signing in", [&] { handOver->grant("pending"); }, "admin", {}, {}},
      {"grant to nobody known", [&] { handOver->grant("nobody"); }, "admin", {}, {}},
      {"grant without an id", [&] { handOver->grant(std::nullopt); }, "admin", {}, {}},
      {"revoke while the primary viewer holds control", [&] { handOver->revoke(); }, "admin", {}, {}},
      {"grant", [&] { handOver->grant("w1"); }, "w1", {"changeController w1"}, {}},
      {"the same grant again", [&] { handOver->grant("w1"); }, "w1", {}, {}},
      {"deny to the holder", [&] { handOver->deny("w1"); }, "w1", {}, {"ctl-denied"}},
      {"deny to a watcher still signing in", [&] { handOver->deny("pending"); }, "w1", {}, {}},
      {"deny without an id", [&] { handOver->deny(std::nullopt); }, "w1", {}, {}},
      {"revoke", [&] { handOver->revoke(); }, "admin", {"changeController admin"}, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    road.calls.clear();
    const size_t before = typesOn(w1).size();
    s.command();
    EXPECT_EQ(token(), s.token);
    EXPECT_EQ(road.calls, s.calls);
    const auto types = typesOn(w1);
    EXPECT_EQ(std::vector<std::string>(types.begin() + before, types.end()), s.toWatcher);
  }
  EXPECT_TRUE(typesOn(pending).empty());
}

TEST_F(HandOvers, AKickEndsAWatcherInAnyStateOnce) {
  primaryIn();
  admit("in", true);
  admit("handshaking", false);
  handOver->kick("handshaking");
  handOver->kick("in");
  handOver->kick("nobody");
  handOver->kick(std::nullopt);
  EXPECT_EQ(road.calls, (std::vector<std::string>{"endWatcher handshaking removed by the person in charge drop removed",
                                                  "endWatcher in removed by the person in charge drop removed"}));
}

TEST_F(HandOvers, TheWatchCodeIsKeptForItsHourThenReplacedAndCanBeClosed) {
  primaryIn();
  handOver->invite(true);
  ASSERT_TRUE(watchCode);
  const WatchCode first = *watchCode;
  EXPECT_EQ(first.value.size(), 6u);
  EXPECT_EQ(announcements.size(), 1u);
  EXPECT_EQ(road.calls, std::vector<std::string>{"broadcastRoster"});

  dispatcher.advance(3599s);
  handOver->invite(true);
  EXPECT_EQ(watchCode->value, first.value) << "kept within its hour";
  EXPECT_EQ(watchCode->expires, first.expires);
  EXPECT_EQ(announcements.size(), 2u) << "announced even though nothing changed";

  dispatcher.advance(2s);
  handOver->invite(true);
  EXPECT_GT(watchCode->expires, first.expires) << "a new code once expired";
  EXPECT_TRUE(watchCode->isUsable(temp->now()));

  watchCode->switchOff();
  const Date switchedOff = watchCode->expires;
  handOver->invite(true);
  EXPECT_TRUE(watchCode->isUsable(temp->now())) << "a code switched off after wrong proofs is replaced";
  EXPECT_GE(watchCode->expires, switchedOff);

  road.calls.clear();
  const size_t before = announcements.size();
  handOver->invite(false);
  EXPECT_FALSE(watchCode);
  EXPECT_EQ(announcements.size(), before + 1);
  EXPECT_EQ(road.calls, std::vector<std::string>{"broadcastRoster"});
}

TEST_F(HandOvers, NoWatchCodeBeforeThePrimaryViewerIsSignedIn) {
  handOver->invite(true);
  road.session->peer = PeerSession::create(dispatcher, webrtc, {}, dispatcher.main(), {});
  handOver->invite(true);  // a peer, not signed in yet
  EXPECT_FALSE(watchCode);
  EXPECT_TRUE(announcements.empty());
  EXPECT_TRUE(road.calls.empty());
}

class HandOverRoad : public WatcherFixture {
 protected:
  void command(const std::string& text) { frame(primary, text); }
  size_t rosters() { return countOf(primary, "roster"); }
};

TEST_F(HandOverRoad, EveryChangeReleasesWhatTheOldHolderHeldFirstAndTellsEveryViewer) {
  primaryIn();
  watcherIn("w1");
  auto w1 = records["w1"];
  command(R"({"t":"key","code":"KeyA","down":true})");
  command(R"({"t":"btn","b":0,"down":true,"x":0.5,"y":0.5})");
  ASSERT_FALSE(poster->keysDown().empty());
  ASSERT_FALSE(poster->buttonsDown().empty());

  const size_t before = rosters();
  command(R"({"t":"ctl-grant","to":"w1"})");
  EXPECT_TRUE(poster->keysDown().empty());
  EXPECT_TRUE(poster->buttonsDown().empty());
  EXPECT_EQ(rosters(), before + 1);
  EXPECT_EQ(sentOn(primary).back()["controller"], "w1");
  EXPECT_EQ(sentOn(w1).back()["controller"], "w1") << "every viewer is told";
  frame(w1, R"({"t":"key","code":"KeyB","down":true})");
  EXPECT_EQ(poster->keysDown().size(), 1u) << "the new holder's key, pressed after the release";

  command(R"({"t":"ctl-revoke"})");
  EXPECT_TRUE(poster->keysDown().empty());
  EXPECT_EQ(sentOn(w1).back()["controller"], "admin");
  EXPECT_TRUE(log.contains("control handed over"));
  EXPECT_TRUE(log.contains("control taken back"));
}

TEST_F(HandOverRoad, AKickEndsAWatcherInAnyState) {
  primaryIn();
  watcherIn("in");
  ASSERT_TRUE(joinWatcher("handshaking"));
  for (const char* who : {"handshaking", "in"}) {
    SCOPED_TRACE(who);
    command(std::string(R"({"t":"ctl-kick","who":")") + who + "\"}");
    EXPECT_FALSE(watcher(who));
    const auto said = saidTo(who);
    ASSERT_GE(said.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(said.end() - 2, said.end()),
              (std::vector<std::string>{"notice:removed", "drop-viewer"}));
    EXPECT_EQ(lastWatcherEnd(), "removed by the person in charge");
  }
}

TEST_F(HandOverRoad, AGuestPrimaryViewerOpensNoWatchCode) {
  primaryIn(/*guest=*/true);
  const size_t sent = fb().sent.size();
  const size_t before = rosters();
  command(R"({"t":"ctl-invite","on":true})");
  EXPECT_FALSE(inside(*host).watchCode());
  EXPECT_EQ(fb().sent.size(), sent) << "nothing announced";
  EXPECT_EQ(rosters(), before);
}

TEST_F(HandOverRoad, TheRosterOffersTheWatchCodeWhileItIsOpen) {
  primaryIn();
  command(R"({"t":"ctl-invite","on":true})");
  ASSERT_TRUE(inside(*host).watchCode());
  EXPECT_EQ(sentOn(primary).back()["invite"]["code"], WatchCode(inside(*host).watchCode()->value, Date{}).display());
  command(R"({"t":"ctl-invite","on":false})");
  EXPECT_FALSE(sentOn(primary).back().contains("invite"));
}

}  // namespace
