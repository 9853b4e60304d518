// Whether the pointer is painted into the picture, over the decision's own
// fake road: each signed-in viewer's choice, the grace time of one that has
// not said, nobody at all, and the order in which the capturers hear it.
#include "HostController/PictureStepFixture.h"
#include "TessalyCore/HostController/PointerInVideo.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class FakePointerRoad final : public PointerInVideo::Road {
 public:
  explicit FakePointerRoad(std::shared_ptr<ViewerSession> session) : session(std::move(session)) {}
  ViewerSession& current() override { return *session; }
  std::vector<std::shared_ptr<Watcher>> signedInWatchers() const override { return watchers; }
  std::vector<std::shared_ptr<PeerSession>> pointerPeers() const override {
    std::vector<std::shared_ptr<PeerSession>> peers;
    if (session->peer && session->gate.value()) peers.push_back(session->peer);
    for (const auto& w : watchers) peers.push_back(w->peer);
    return peers;
  }

  std::shared_ptr<ViewerSession> session;
  std::vector<std::shared_ptr<Watcher>> watchers;
};

class PointerInVideoStep : public PictureStepFixture {
 protected:
  std::vector<bool> told(size_t peer) const {
    std::vector<bool> out;
    for (const auto& m : sentTo(peer, "pointer-video")) out.push_back(m["on"].get<bool>());
    return out;
  }

  std::shared_ptr<ViewerSession> session = ViewerSession::make(dispatcher.main());
  std::shared_ptr<FakePointerRoad> road = std::make_shared<FakePointerRoad>(session);
  std::shared_ptr<PointerInVideo> step = PointerInVideo::make(dispatcher.main(), picture, road);
};

TEST_F(PointerInVideoStep, AnUndecidedViewerHasThePointerLeftOutForTwoSecondsThenPaintedIn) {
  signIn(*session);
  step->update();
  dispatcher.runUntilIdle();
  EXPECT_FALSE(step->inVideo());
  EXPECT_TRUE(log.contains("the viewers draw the pointer: it is left out of the picture"));
  dispatcher.advance(2040ms);
  EXPECT_FALSE(step->inVideo());
  dispatcher.advance(20ms);  // the re-check comes 2.05 s after sign-in
  EXPECT_TRUE(step->inVideo());
  EXPECT_TRUE(log.contains("the pointer is painted into the picture"));
  EXPECT_EQ(told(0), (std::vector<bool>{false, true}));
}

TEST_F(PointerInVideoStep, ThePointerFollowsEveryViewersChoiceAndNobodyMeansPainted) {
  signIn(*session);
  dispatcher.advance(3s);  // the primary viewer's grace time is over
  auto watcher = this->watcher("w1", 1, "Viewer 2");
  road->watchers.push_back(watcher);
  struct Case {
    const char* name;
    std::optional<bool> admin, watcher;
    bool inVideo;
  };
  const Case cases[] = {
      {"both draw it", true, true, false},
      {"the watcher has not said, within its 2 s", true, std::nullopt, false},
      {"one wants it painted", true, false, true},
      {"the primary viewer has not said, past its 2 s", std::nullopt, true, true},
      {"both draw it again", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session->adminDrawsPointer = c.admin;
    watcher->drawsPointer = c.watcher;
    watcher->since = dispatcher.now();
    step->update();
    dispatcher.runUntilIdle();
    EXPECT_EQ(step->inVideo(), c.inVideo);
    EXPECT_EQ(picture.capturer().showsCursor(), c.inVideo);
    EXPECT_EQ(told(1).back(), c.inVideo) << "the watcher is told too";
  }

  // Nobody left: painted, without a log line.
  const auto lines = log.entries().size();
  road->watchers.clear();
  session->markEnded();
  road->session = ViewerSession::next(*session);
  step->update();
  dispatcher.runUntilIdle();
  EXPECT_TRUE(step->inVideo());
  EXPECT_TRUE(picture.capturer().showsCursor());
  for (size_t i = lines; i < log.entries().size(); ++i)
    EXPECT_EQ(log.entries()[i].line.find("pointer"), std::string::npos) << log.entries()[i].line;
}

// A change of the pointer decision reaches the capturers in the order made:
// quick changes end with the last one applied.
TEST_F(PointerInVideoStep, PointerDecisionsReachTheCapturersInTheOrderMade) {
  signIn(*session, 1);
  picture.capturer().start(1);
  dispatcher.runUntilIdle();
  picture.extraScreens().apply({2}, 1, {1, 2}, session->peer, [](const auto&) {});
  dispatcher.runUntilIdle();
  ASSERT_EQ(capture.streams->running().size(), 2u);
  std::vector<bool> decided;
  for (std::optional<bool> draws : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>(true),
                                    std::optional<bool>(false), std::optional<bool>(true)}) {
    session->adminDrawsPointer = draws;
    step->update();  // no queue runs in between
    decided.push_back(step->inVideo());
  }
  EXPECT_EQ(decided, (std::vector<bool>{false, true, false, true, false}));
  dispatcher.runUntilIdle();
  for (const auto& s : capture.streams->running())
    EXPECT_FALSE(s->configuration().showsCursor) << "display " << s->filter().displayID;
  EXPECT_FALSE(picture.capturer().showsCursor());
}

}  // namespace
