// The one-copy rule as the application follows it, over a fake guard in
// virtual time: a second start hands over before it touches anything, and a
// relaunch lets go of the code only once the host has left.
#include <gtest/gtest.h>

#include "SupportFakes.h"

namespace tessaly::support::test {
namespace {

using Claim = InstanceGuard::Claim;

struct OneCopyRig : SupportRig {
  OneCopyRig() { instance = std::make_shared<FakeInstanceGuard>(); }
  // Launches and answers the claim.
  std::shared_ptr<SupportApp> launchWith(Claim claim) {
    make()->launch();
    dispatcher.runUntilIdle();
    EXPECT_EQ(instance->claims, 1);
    // Nothing happens before the claim is answered.
    EXPECT_EQ(window->presented, 0);
    EXPECT_FALSE(item("code"));
    EXPECT_FALSE(host);
    instance->answer(claim);
    dispatcher.runUntilIdle();
    return app;
  }
};

TEST(SupportOneCopy, ASecondStartHandsOverAndEndsWithoutTouchingAnything) {
  OneCopyRig rig;
  rig.launchWith(Claim::handedOver);
  EXPECT_EQ(rig.window->presented, 0);
  EXPECT_FALSE(rig.item("code"));
  EXPECT_FALSE(rig.item("password"));
  EXPECT_FALSE(rig.host);
  EXPECT_EQ(rig.platform->terminations, 1);
}

TEST(SupportOneCopy, TheRunningCopyBringsItsHiddenWindowForwardWhenAnotherStartAsks) {
  OneCopyRig rig;
  auto app = rig.launchWith(Claim::held);
  ASSERT_TRUE(rig.host);
  EXPECT_EQ(rig.host->starts, 1);
  EXPECT_EQ(rig.window->presented, 1);
  rig.host->onStatus(HostState::of(HostState::Kind::active));
  rig.dispatcher.runUntilIdle();
  EXPECT_FALSE(app->windowShouldClose());
  EXPECT_FALSE(rig.window->visible);

  rig.instance->show();
  EXPECT_TRUE(rig.window->visible);
  EXPECT_EQ(rig.window->presented, 2);
  EXPECT_TRUE(rig.host->shutdowns.empty()) << "the running copy keeps serving";
  EXPECT_EQ(rig.platform->terminations, 0);
}

TEST(SupportOneCopy, ACopyThatNeitherAnswersNorEndsLeavesAProblemAndNoHost) {
  OneCopyRig rig;
  auto app = rig.launchWith(Claim::unanswered);
  EXPECT_EQ(rig.window->presented, 1);
  EXPECT_EQ(app->model().problem(), std::optional<std::string>(SupportApp::alreadyRunningText));
  EXPECT_FALSE(rig.host);
  EXPECT_FALSE(rig.item("code"));
}

// Without a folder of this user's own the one-copy rule cannot be kept:
// this copy says so and neither asks the store nor builds a host, rather
// than run beside another copy that announces the same code.
TEST(SupportOneCopy, WithoutAPrivateFolderForTheLockThisCopyBuildsNoHostAndSaysWhy) {
  OneCopyRig rig;
  auto app = rig.launchWith(Claim::unguarded);
  EXPECT_EQ(rig.window->presented, 1);
  EXPECT_EQ(app->model().problem(), std::optional<std::string>(SupportApp::unguardedText));
  EXPECT_FALSE(rig.host);
  EXPECT_FALSE(rig.item("code"));
  EXPECT_FALSE(rig.item("password"));
}

// The relaunched copy waits for the lock, so this copy tells later starts to
// wait before it starts the new one, and does not let go when its host has
// left the sharing service either: the program lets go at its very end,
// after its last thread (one may still be in a call of the secret store).
TEST(SupportOneCopy, ReopenLetsGoOfTheCodeOnlyAfterTheHostLeft) {
  OneCopyRig rig;
  auto app = rig.launchWith(Claim::held);
  std::vector<std::string> atRelaunch;
  rig.platform->onRelaunch = [&] { atRelaunch = rig.instance->events; };
  app->model().actions().reopen();
  rig.dispatcher.runUntilIdle();
  EXPECT_EQ(atRelaunch, std::vector<std::string>{"leaving"});
  ASSERT_EQ(rig.host->shutdowns.size(), 1u);
  rig.dispatcher.advance(std::chrono::seconds(2));
  EXPECT_EQ(std::count(rig.instance->events.begin(), rig.instance->events.end(), "release"), 0);
  rig.host->shutdowns[0]();
  rig.dispatcher.runUntilIdle();
  EXPECT_EQ(rig.platform->terminations, 1);
  EXPECT_EQ(std::count(rig.instance->events.begin(), rig.instance->events.end(), "release"), 0)
      << "still held when the program ends";
}

}  // namespace
}  // namespace tessaly::support::test
