// The final figure of an ended session, taken from the closing peer within
// one second, in virtual time.
#include "TessalyCore/HostController/UsageKeeper.h"

#include <gtest/gtest.h>

#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TessalyCore/WebRTC/PeerSession.h"
#include "TestSupport/FakePeerConnection.h"

using namespace tessaly;
using Totals = SessionUsage::Totals;

namespace {

LinkLog::Snapshot snapshotOf(double sent, double received) {
  LinkLog::Pair pair;
  pair.selected = true;
  pair.bytesSent = sent;
  pair.bytesReceived = received;
  pair.local.kind = "host";
  pair.remote.kind = "srflx";
  LinkLog::Snapshot s;
  s.pairs.push_back(pair);
  return s;
}

struct UsageKeeperTest : testing::Test {
  // A closing peer whose snapshot answers when the test says.
  UsageKeeper::ClosingPeer peer() {
    return {[this](auto answer) { answers.push_back(std::move(answer)); }, [this] { ++closed; }};
  }
  VirtualDispatcher dispatcher;
  std::shared_ptr<UsageKeeper> keeper = UsageKeeper::make(dispatcher.main());
  std::vector<std::function<void(LinkLog::Snapshot)>> answers;
  int closed = 0;
  std::vector<std::optional<Totals>> heard;
  std::function<void(const std::optional<Totals>&)> listen = [this](const auto& t) { heard.push_back(t); };
};

TEST_F(UsageKeeperTest, AWaiterBeforeTheFinisherGetsTheFigureAndALateSnapshotChangesNothing) {
  keeper->noteRunning(Totals{10, 10, "internet"});
  keeper->closeKeepingUsage(peer());
  keeper->sessionUsage(listen);
  dispatcher.runUntilIdle();
  EXPECT_TRUE(heard.empty());
  ASSERT_EQ(answers.size(), 1u);

  dispatcher.advance(UsageKeeper::finalWait);
  EXPECT_EQ(heard, (std::vector<std::optional<Totals>>{Totals{10, 10, "internet"}}));
  EXPECT_EQ(closed, 1);

  answers[0](snapshotOf(500, 500));  // too late
  dispatcher.runUntilIdle();
  EXPECT_EQ(heard.size(), 1u);
  EXPECT_EQ(closed, 1);
}

TEST_F(UsageKeeperTest, TheSnapshotInTimeWinsWhenItCarriesMore) {
  struct Case {
    const char* what;
    Totals running;
    Totals expected;
  };
  const Case cases[] = {
      {"the snapshot carries more", Totals{10, 10, "relay"}, Totals{300, 200, "internet"}},
      {"the running figure carries more", Totals{600, 0, "relay"}, Totals{600, 0, "relay"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    heard.clear();
    answers.clear();
    closed = 0;
    keeper->noteRunning(c.running);
    keeper->closeKeepingUsage(peer());
    ASSERT_EQ(answers.size(), 1u);
    answers[0](snapshotOf(300, 200));
    dispatcher.runUntilIdle();
    EXPECT_EQ(closed, 1);
    keeper->sessionUsage(listen);
    EXPECT_EQ(heard, (std::vector<std::optional<Totals>>{c.expected}));
    dispatcher.advance(UsageKeeper::finalWait);
    EXPECT_EQ(closed, 1) << "the peer closes once";
  }
}

TEST_F(UsageKeeperTest, ASecondCallGetsTheNewerSessionsRunningFigureOrNothing) {
  keeper->closeKeepingUsage(peer());
  dispatcher.advance(UsageKeeper::finalWait);
  keeper->sessionUsage(listen);
  keeper->sessionUsage(listen);  // nothing since
  keeper->sessionStarted();
  keeper->noteRunning(Totals{1, 2, "relay"});
  keeper->noteRunning(Totals{1, 1, "internet"});  // fewer bytes: not kept
  keeper->sessionUsage(listen);
  keeper->sessionUsage(listen);
  EXPECT_EQ(heard, (std::vector<std::optional<Totals>>{std::nullopt, std::nullopt, Totals{1, 2, "relay"},
                                                       std::nullopt}));
}

// Where the running figure lives when it is not the keeper's: one per
// session, as the host keeps it in the current viewer session.
class FigureRoad final : public UsageKeeper::Road {
 public:
  std::optional<Totals>& runningFigure() override { return figure; }
  std::optional<Totals> figure;
};

TEST_F(UsageKeeperTest, TheRunningFigureLivesOnTheRoadWhileThereIsOne) {
  auto road = std::make_shared<FigureRoad>();
  keeper = UsageKeeper::make(dispatcher.main(), road);
  keeper->noteRunning(Totals{5, 5, "relay"});
  EXPECT_EQ(road->figure, (Totals{5, 5, "relay"}));
  road->figure = Totals{7, 7, "internet"};  // the next session's, say
  keeper->closeKeepingUsage(peer());
  EXPECT_FALSE(road->figure) << "taken for the ended session";
  dispatcher.advance(UsageKeeper::finalWait);
  keeper->sessionUsage(listen);
  EXPECT_EQ(heard, (std::vector<std::optional<Totals>>{Totals{7, 7, "internet"}}));

  keeper->noteRunning(Totals{1, 1, "relay"});
  keeper->sessionStarted();
  EXPECT_FALSE(road->figure);
}

TEST_F(UsageKeeperTest, APeerSessionIsAskedForItsFiguresAndClosedOnce) {
  test::FakePeerConnectionFactory webrtc;
  auto peerSession = PeerSession::create(dispatcher, webrtc, {}, dispatcher.main(), {});
  auto record = webrtc.record;
  keeper->closeKeepingUsage(peerSession);
  dispatcher.runUntilIdle();
  EXPECT_GE(record->statsRequests, 1);
  EXPECT_TRUE(record->closed);
  keeper->sessionUsage(listen);
  EXPECT_EQ(heard.size(), 1u);
}

}  // namespace
