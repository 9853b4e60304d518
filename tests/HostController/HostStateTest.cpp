// What the controller reads off its state: viewer counts, watcher names,
// step marks, and where input lands for the display shown.
#include "HostController/HostFixture.h"
#include "TestSupport/HostInside.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class HostState : public HostFixture {};

TEST_F(HostState, ViewerCountsCountOnlySignedInViewersAndNamesGoInSignInOrder) {
  auto host = mac(false, true);
  playSessionStarts(*host);
  host->start();
  firebases[0]->comeUp();
  firebases[0]->join("s1");
  EXPECT_EQ(host->viewerCount(), 0) << "still answering the offer";

  auto watcher = [&](const std::string& id, bool in, Duration since) {
    auto w = std::make_shared<Watcher>(id, 0, std::nullopt, std::nullopt, "Viewer " + id, SessionSource(),
                                       dispatcher.now() + since);
    w->gate = in;
    inside(*host).watchers()[id] = w;
  };
  watcher("a", true, 3s);
  watcher("b", false, 1s);
  watcher("c", true, 2s);
  EXPECT_EQ(host->watcherCount(), 2);
  EXPECT_EQ(host->watcherNames(), (std::vector<std::string>{"Viewer c", "Viewer a"}));
  EXPECT_EQ(host->viewerCount(), 2);
  playSignIn(*host);
  EXPECT_EQ(host->viewerCount(), 3);
  inside(*host).watchers().clear();
}

TEST_F(HostState, AStepMarkKeepsItsFirstTime) {
  auto host = support();
  dispatcher.advance(1500ms);
  inside(*host).mark("offer");
  dispatcher.advance(2s);
  inside(*host).mark("offer");
  inside(*host).mark("answer");
  EXPECT_EQ(inside(*host).viewer().linkMarks, (std::map<std::string, double>{{"answer", 3.5}, {"offer", 1.5}}));
}

// Input maps to the display shown, to the one input was moved to, or across
// all screens; the two displays sit side by side, 1000 points wide each.
TEST_F(HostState, InputLandsOnTheDisplayItIsMappedTo) {
  auto host = support();
  struct Case {
    uint32_t shown;
    std::optional<uint32_t> inputDisplay;
    double minX, maxX;
  };
  const Case cases[] = {
      {1, std::nullopt, 499, 501},
      {2, std::nullopt, 1499, 1501},
      {1, 2u, 1499, 1501},
      {0, std::nullopt, 999, 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "shown " << c.shown);
    inside(*host).setDisplayID(c.shown);
    inside(*host).viewer().inputDisplay.setValue(c.inputDisplay);
    ControlMessage move;
    move.t = "move";
    move.x = 0.5;
    move.y = 0.5;
    inside(*host).injector().handle(move);
    dispatcher.runUntilIdle();
    auto events = poster->take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_GE(events[0].location.x, c.minX);
    EXPECT_LE(events[0].location.x, c.maxX);
    EXPECT_NEAR(events[0].location.y, 400, 1);
  }
}

}  // namespace
