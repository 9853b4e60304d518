// The host's status in the window, tray and badge; consent; quitting.
#include <gtest/gtest.h>

#include "TestSupport/LogCapture.h"
#include "SupportFakes.h"

namespace tessaly::support::test {
namespace {

using namespace std::chrono_literals;
using Kind = HostState::Kind;

struct StatusRig : SupportRig {
  std::shared_ptr<SupportApp> app = launch();
  void status(HostState state) {
    host->onStatus(state);
    dispatcher.runUntilIdle();
  }
  void status(Kind kind) { status(HostState::of(kind)); }
};

TEST(SupportStatus, ActiveShowsOneTrayItemBadgeAndDisplayHoldUntilAnotherStatus) {
  StatusRig rig;
  rig.status(Kind::active);
  rig.status(Kind::active);
  EXPECT_EQ(rig.indicator->itemsMade, 1);
  EXPECT_TRUE(rig.indicator->badge);
  EXPECT_TRUE(rig.platform->displayAwake);
  EXPECT_TRUE(rig.app->model().connected());

  rig.status(HostState::failed("The screen cannot be captured."));
  EXPECT_FALSE(rig.indicator->item);
  EXPECT_FALSE(rig.indicator->badge);
  EXPECT_FALSE(rig.platform->displayAwake);
  EXPECT_EQ(rig.app->model().problem(), std::optional<std::string>("The screen cannot be captured."));
  EXPECT_EQ(rig.platform->terminations, 0);  // the window is visible: keeps running

  rig.status(Kind::stopped);
  EXPECT_TRUE(rig.app->model().problem());
  rig.status(Kind::waiting);
  EXPECT_FALSE(rig.app->model().problem());
}

TEST(SupportStatus, TrayMenuCommandsReachTheHostAndTheWindow) {
  StatusRig rig;
  rig.status(Kind::active);
  rig.window->visible = false;
  rig.indicator->commands.showWindow();
  EXPECT_TRUE(rig.window->visible);
  rig.indicator->commands.stopSession();
  EXPECT_EQ(rig.host->disconnects, 1);
  rig.indicator->commands.quitNow();
  EXPECT_EQ(rig.host->shutdowns.size(), 1u);
}

TEST(SupportStatus, SessionEndingWithTheWindowHiddenQuits) {
  struct Case {
    const char* name;
    Kind before;
    bool minimized;
    bool quits;
  };
  const std::vector<Case> cases = {
      {"active, window hidden", Kind::active, false, true},
      {"active, window minimised", Kind::active, true, false},
      {"never active", Kind::authenticating, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusRig rig;
    tessaly::test::LogCapture log;
    rig.status(c.before);
    rig.window->visible = false;
    rig.window->minimized = c.minimized;
    rig.status(Kind::waiting);
    EXPECT_EQ(log.contains("the session ended with the window hidden: quitting"), c.quits);
    EXPECT_EQ(rig.host->shutdowns.size(), c.quits ? 1u : 0u);
    EXPECT_TRUE(log.contains("support status: waiting, window visible: false"));
  }
}

TEST(SupportStatus, LogsProblemsWithTheirText) {
  StatusRig rig;
  tessaly::test::LogCapture log;
  rig.status(HostState::failed("x y"));
  EXPECT_TRUE(log.contains("support status: problem(\"x y\"), window visible: true"));
}

TEST(SupportStatus, OnlyTheNewestConsentReplyIsAnsweredOnce) {
  StatusRig rig;
  std::vector<std::pair<int, bool>> replies;
  rig.host->onConsent([&](bool allow) { replies.emplace_back(1, allow); });
  rig.host->onConsent([&](bool allow) { replies.emplace_back(2, allow); });
  rig.dispatcher.runUntilIdle();
  EXPECT_TRUE(rig.app->model().asking());
  EXPECT_EQ(rig.window->beeps, 2);
  rig.app->model().actions().answer(true);
  rig.app->model().actions().answer(false);
  EXPECT_EQ(replies, (std::vector<std::pair<int, bool>>{{2, true}}));
  EXPECT_FALSE(rig.app->model().asking());
}

TEST(SupportStatus, AskingStaysThroughAuthenticatingAndClearsOnWaiting) {
  StatusRig rig;
  rig.host->onConsent([](bool) {});
  rig.dispatcher.runUntilIdle();
  rig.status(Kind::authenticating);
  EXPECT_TRUE(rig.app->model().asking());
  rig.status(Kind::waiting);
  EXPECT_FALSE(rig.app->model().asking());
}

// Every way to end: the process ends exactly once, at the right moment.
TEST(SupportQuit, EndsExactlyOnce) {
  enum class Trigger { stopAndQuit, stopAndQuitTwice, systemRequest, hiddenSystemRequest, noStartedHost };
  enum class Reply { completionFirst, fallbackFirst, completionAfterFallback };
  struct Case {
    const char* name;
    Trigger trigger;
    Reply reply;
    size_t shutdowns;
  };
  const std::vector<Case> cases = {
      {"stop and quit, completion first", Trigger::stopAndQuit, Reply::completionFirst, 1},
      {"stop and quit, fallback first", Trigger::stopAndQuit, Reply::fallbackFirst, 1},
      {"stop and quit, completion after fallback", Trigger::stopAndQuit, Reply::completionAfterFallback, 1},
      {"stop and quit twice", Trigger::stopAndQuitTwice, Reply::completionFirst, 1},
      {"system request", Trigger::systemRequest, Reply::completionFirst, 1},
      {"system request, window hidden while active", Trigger::hiddenSystemRequest, Reply::completionFirst, 2},
      {"no started host", Trigger::noStartedHost, Reply::completionFirst, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupportRig rig;
    if (c.trigger == Trigger::noStartedHost) rig.platform->trusted = false;
    auto app = rig.launch();
    if (c.trigger == Trigger::hiddenSystemRequest) {
      rig.host->onStatus(HostState::of(Kind::active));
      rig.dispatcher.runUntilIdle();
      EXPECT_FALSE(app->windowShouldClose());  // closing while connected hides
      EXPECT_FALSE(rig.window->visible);
    }
    switch (c.trigger) {
      case Trigger::stopAndQuit: app->quitNow(); break;
      case Trigger::stopAndQuitTwice: app->quitNow(); app->quitNow(); break;
      case Trigger::systemRequest:
      case Trigger::noStartedHost: app->requestTermination(); break;
      case Trigger::hiddenSystemRequest:
        app->requestTermination();
        // The host stops at once, which with the window hidden quits as well.
        rig.host->onStatus(HostState::of(Kind::stopped));
        break;
    }
    rig.dispatcher.runUntilIdle();
    EXPECT_EQ(rig.host->shutdowns.size(), c.shutdowns);
    if (c.shutdowns == 0) {
      EXPECT_EQ(rig.platform->terminations, 1);
    } else if (c.reply == Reply::completionFirst) {
      rig.dispatcher.advance(1s);
      EXPECT_EQ(rig.platform->terminations, 0);
      rig.host->shutdowns.front()();
      rig.dispatcher.runUntilIdle();
      EXPECT_EQ(rig.platform->terminations, 1);
    } else {
      rig.dispatcher.advance(3900ms);
      EXPECT_EQ(rig.platform->terminations, 0);
      rig.dispatcher.advance(100ms);
      EXPECT_EQ(rig.platform->terminations, 1);
    }
    // Late completions, fallbacks and further requests change nothing.
    rig.dispatcher.advance(1s);
    for (auto& done : rig.host->shutdowns) done();
    rig.dispatcher.advance(10s);
    app->requestTermination();
    app->quitNow();
    rig.dispatcher.runUntilIdle();
    EXPECT_EQ(rig.platform->terminations, 1);
    EXPECT_EQ(rig.host->shutdowns.size(), c.shutdowns);
  }
}

TEST(SupportQuit, ReopenStartsAgainThenQuitsCleanly) {
  SupportRig rig;
  auto app = rig.launch();
  app->model().actions().reopen();
  rig.dispatcher.runUntilIdle();
  EXPECT_EQ(rig.platform->relaunches, 1);
  ASSERT_EQ(rig.host->shutdowns.size(), 1u);
  rig.host->shutdowns[0]();
  rig.dispatcher.runUntilIdle();
  EXPECT_EQ(rig.platform->terminations, 1);
}

// Closing the window while connected hides it where the tray leads back;
// without a tray it stays among the open windows, minimised, so a session
// that ends then does not quit the program.
TEST(SupportQuit, ClosingWhileConnectedHidesOnlyWhereATrayLeadsBack) {
  for (bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "tray" : "no tray");
    SupportRig rig;
    rig.indicator->tray = tray;
    auto app = rig.launch();
    rig.window->present();
    rig.host->onStatus(HostState::of(Kind::active));
    rig.dispatcher.runUntilIdle();
    EXPECT_EQ(app->model().hasTray(), tray);
    EXPECT_FALSE(app->windowShouldClose());
    EXPECT_EQ(rig.window->visible, !tray);
    EXPECT_EQ(rig.window->minimized, !tray);
    rig.host->onStatus(HostState::of(Kind::waiting));
    rig.dispatcher.runUntilIdle();
    EXPECT_EQ(rig.host->shutdowns.size(), tray ? 1u : 0u) << "a hidden window quits when the session ends";
  }
}

TEST(SupportQuit, ClosingTheWindowWhileNobodyIsConnectedEnds) {
  SupportRig rig;
  auto app = rig.launch();
  EXPECT_TRUE(app->windowShouldClose());
  EXPECT_TRUE(app->shouldTerminateAfterLastWindowClosed());
}

}  // namespace
}  // namespace tessaly::support::test
