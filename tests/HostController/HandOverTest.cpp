// Control among the viewers and the watch code, driven by the primary
// viewer's commands through the real router: what each command changes and
// sends, what it leaves alone, and that every change of control releases
// what the old holder held down before the new holder's input.
#include "HostController/WatcherFixture.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class HandOvers : public WatcherFixture {
 protected:
  void command(const std::string& text) { frame(primary, text); }
  size_t rosters() { return countOf(primary, "roster"); }
  // The announcements of guest access sent to the channel since `from`.
  size_t announcements(size_t from = 0) {
    size_t n = 0;
    for (size_t i = from; i < fb().sent.size(); ++i)
      if (!fb().sent[i].session && fb().sent[i].t.rfind("guest-", 0) == 0) ++n;
    return n;
  }
  std::optional<std::string> token() { return host->viewer().controllerToken.value(); }
};

TEST_F(HandOvers, GrantRevokeAndDenyChangeControlOnlyWhenTheyShould) {
  primaryIn();
  watcherIn("w1");
  ASSERT_TRUE(joinWatcher("pending"));
  struct Step {
    const char* name;
    std::string command;
    std::optional<std::string> token;
    size_t newRosters;
  };
  const Step steps[] = {
      {"grant to a watcher still signing in", R"({"t":"ctl-grant","to":"pending"})", "admin", 0},
      {"grant to nobody known", R"({"t":"ctl-grant","to":"nobody"})", "admin", 0},
      {"grant without an id", R"({"t":"ctl-grant"})", "admin", 0},
      {"revoke while the primary viewer holds control", R"({"t":"ctl-revoke"})", "admin", 0},
      {"grant", R"({"t":"ctl-grant","to":"w1"})", "w1", 1},
      {"the same grant again", R"({"t":"ctl-grant","to":"w1"})", "w1", 0},
      {"deny to the holder", R"({"t":"ctl-deny","to":"w1"})", "w1", 0},
      {"deny to a watcher still signing in", R"({"t":"ctl-deny","to":"pending"})", "w1", 0},
      {"revoke", R"({"t":"ctl-revoke"})", "admin", 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const size_t before = rosters();
    const size_t toWatcher = sentOn(records["w1"]).size();
    command(s.command);
    EXPECT_EQ(token(), s.token);
    EXPECT_EQ(rosters() - before, s.newRosters);
    if (s.newRosters) {
      EXPECT_EQ(sentOn(primary).back()["controller"], *s.token);
      EXPECT_EQ(sentOn(records["w1"]).back()["controller"], *s.token) << "every viewer is told";
    } else if (std::string(s.name) == "deny to the holder") {
      EXPECT_EQ(typesOn(records["w1"]).back(), "ctl-denied");
    } else {
      EXPECT_EQ(sentOn(records["w1"]).size(), toWatcher);
    }
  }
  EXPECT_TRUE(sentOn(records["pending"]).empty());
  EXPECT_TRUE(log.contains("control handed over"));
  EXPECT_TRUE(log.contains("control taken back"));
}

TEST_F(HandOvers, EveryChangeReleasesWhatTheOldHolderHeldFirst) {
  primaryIn();
  watcherIn("w1");
  auto w1 = records["w1"];
  command(R"({"t":"key","code":"KeyA","down":true})");
  command(R"({"t":"btn","b":0,"down":true,"x":0.5,"y":0.5})");
  ASSERT_FALSE(poster->keysDown().empty());
  ASSERT_FALSE(poster->buttonsDown().empty());

  command(R"({"t":"ctl-grant","to":"w1"})");
  EXPECT_TRUE(poster->keysDown().empty());
  EXPECT_TRUE(poster->buttonsDown().empty());
  frame(w1, R"({"t":"key","code":"KeyB","down":true})");
  EXPECT_EQ(poster->keysDown().size(), 1u) << "the new holder's key, pressed after the release";

  command(R"({"t":"ctl-revoke"})");
  EXPECT_TRUE(poster->keysDown().empty());
}

TEST_F(HandOvers, AKickEndsAWatcherInAnyState) {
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
  const size_t sent = fb().sent.size();
  command(R"({"t":"ctl-kick","who":"nobody"})");
  command(R"({"t":"ctl-kick"})");
  EXPECT_EQ(fb().sent.size(), sent);
}

TEST_F(HandOvers, TheWatchCodeIsKeptForItsHourThenReplacedAndCanBeClosed) {
  primaryIn();
  size_t mark = fb().sent.size();
  command(R"({"t":"ctl-invite","on":true})");
  ASSERT_TRUE(host->watchCode());
  const WatchCode first = *host->watchCode();
  EXPECT_EQ(first.value.size(), 6u);
  EXPECT_EQ(announcements(mark), 1u);
  auto roster = sentOn(primary).back();
  EXPECT_EQ(roster["t"], "roster");
  EXPECT_EQ(roster["invite"]["code"], WatchCode(first.value, Date{}).display());

  dispatcher.advance(3599s);
  mark = fb().sent.size();
  command(R"({"t":"ctl-invite","on":true})");
  EXPECT_EQ(host->watchCode()->value, first.value) << "kept within its hour";
  EXPECT_EQ(host->watchCode()->expires, first.expires);
  EXPECT_EQ(announcements(mark), 1u) << "announced even though nothing changed";

  dispatcher.advance(2s);
  command(R"({"t":"ctl-invite","on":true})");
  EXPECT_GT(host->watchCode()->expires, first.expires) << "a new code once expired";
  EXPECT_TRUE(host->watchCode()->isUsable(host->tempKeeper().now()));

  const size_t before = rosters();
  mark = fb().sent.size();
  command(R"({"t":"ctl-invite","on":false})");
  EXPECT_FALSE(host->watchCode());
  EXPECT_EQ(announcements(mark), 1u);
  EXPECT_EQ(rosters(), before + 1);
  EXPECT_FALSE(sentOn(primary).back().contains("invite"));
}

TEST_F(HandOvers, AGuestPrimaryViewerOpensNoWatchCode) {
  primaryIn(/*guest=*/true);
  const size_t sent = fb().sent.size();
  const size_t before = rosters();
  command(R"({"t":"ctl-invite","on":true})");
  EXPECT_FALSE(host->watchCode());
  EXPECT_EQ(fb().sent.size(), sent) << "nothing announced";
  EXPECT_EQ(rosters(), before);
}

TEST_F(HandOvers, NoWatchCodeBeforeThePrimaryViewerIsSignedIn) {
  trustAwareMacHost();
  host->hooks().invite(true);
  EXPECT_FALSE(host->watchCode());
}

}  // namespace
