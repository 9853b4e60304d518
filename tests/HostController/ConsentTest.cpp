// The question to the person at the computer before a support viewer is
// let in: its one answer, its 90 s, and answers that come too late.
#include <thread>

#include "HostController/HostFixture.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class ConsentTest : public HostFixture {
 protected:
  ConsentTest() {
    host = support();
    playSessionStarts(*host);
    host->hooks().becameAuthenticated = [this](const std::weak_ptr<ViewerSession>& g) { letIn.push_back(g.lock()); };
    host->start();
    firebases[0]->comeUp();
  }

  // A viewer joins and, like the session start, gets its 40 s sign-in
  // deadline; answers the session.
  std::shared_ptr<ViewerSession> join(const std::string& session) {
    firebases[0]->join(session);
    const std::shared_ptr<ViewerSession> g = host->viewerHandle();
    std::weak_ptr<HostController> weak = host;
    host->viewer().signInDeadline = host->schedule(40s, g, [weak] {
      if (auto h = weak.lock()) h->endSession("sign-in not completed in time");
    });
    firebases[0]->clearSent();
    return g;
  }

  void installQuestion() {
    host->setOnConsent([this](std::function<void(bool)> reply) { replies.push_back(std::move(reply)); });
  }

  std::shared_ptr<HostController> host;
  std::vector<std::shared_ptr<ViewerSession>> letIn;
  std::vector<std::function<void(bool)>> replies;
};

TEST_F(ConsentTest, TheViewerWaitsForTheAnswerBeyondTheSignInDeadline) {
  installQuestion();
  const auto g = join("s1");
  host->hooks().askConsent(g);

  ASSERT_EQ(firebases[0]->sentTypes(), std::vector<std::string>{"notice"});
  EXPECT_EQ(firebases[0]->sent[0].code, "waiting-approval");
  EXPECT_EQ(firebases[0]->sent[0].session, "s1");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(host->viewer().consentPending);

  dispatcher.advance(60s);
  EXPECT_TRUE(host->viewer().peer) << "the sign-in deadline no longer applies";
  replies[0](true);
  EXPECT_TRUE(letIn.empty()) << "the reply only posts to the main queue";
  dispatcher.runUntilIdle();
  EXPECT_EQ(letIn, std::vector<std::shared_ptr<ViewerSession>>{g});
  EXPECT_FALSE(host->viewer().consentPending);

  dispatcher.advance(60s);
  EXPECT_EQ(firebases[0]->sentTypes(), std::vector<std::string>{"notice"}) << "no timeout after the answer";
}

TEST_F(ConsentTest, ARefusalOrNoAnswerDeclinesAndDropsTheViewer) {
  struct Case {
    const char* name;
    std::optional<bool> answer;  // none: nobody answers
    Duration after;
    const char* reason;
  };
  const Case cases[] = {
      {"refused", false, 5s, "the person at this computer did not allow it"},
      {"nobody answered", std::nullopt, 90s, "nobody answered in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replies.clear();
    installQuestion();
    const auto g = join("s1");
    host->hooks().askConsent(g);
    firebases[0]->clearSent();

    dispatcher.advance(c.after - 1ms);
    if (c.answer) replies[0](*c.answer);
    dispatcher.advance(1ms);
    EXPECT_EQ(firebases[0]->sentTypes(), (std::vector<std::string>{"notice", "drop-viewer"}));
    EXPECT_EQ(firebases[0]->sent[0].code, "declined");
    EXPECT_EQ(firebases[0]->sent[1].session, "s1");
    EXPECT_TRUE(log.contains(std::string("session ended: ") + c.reason));
    EXPECT_FALSE(host->viewer().peer);
    EXPECT_TRUE(letIn.empty());

    replies[0](true);  // a late reply of that session
    dispatcher.advance(100s);
    EXPECT_TRUE(letIn.empty());
  }
}

TEST_F(ConsentTest, OnlyTheFirstReplyCounts) {
  installQuestion();
  const auto g = join("s1");
  host->hooks().askConsent(g);
  replies[0](true);
  replies[0](false);
  dispatcher.runUntilIdle();
  EXPECT_EQ(letIn, std::vector<std::shared_ptr<ViewerSession>>{g});
  EXPECT_TRUE(host->viewer().peer) << "the later refusal ends nothing";
  EXPECT_TRUE(firebases[0]->sentOf("drop-viewer").empty());
}

TEST_F(ConsentTest, AReplyAfterItsSessionEndedDoesNothingEvenWithANewViewerWaiting) {
  installQuestion();
  const auto first = join("s1");
  host->hooks().askConsent(first);
  firebases[0]->play([] {
    SignalMessage left("peer-left");
    left.session = "s1";
    return left;
  }());
  const auto second = join("s2");
  host->hooks().askConsent(second);
  ASSERT_EQ(replies.size(), 2u);

  replies[0](true);
  replies[0](false);
  dispatcher.runUntilIdle();
  EXPECT_TRUE(letIn.empty());
  EXPECT_TRUE(host->viewer().consentPending) << "the new question stays open";
  EXPECT_TRUE(firebases[0]->sentOf("drop-viewer").empty());

  dispatcher.advance(89s);
  replies[1](true);
  dispatcher.runUntilIdle();
  EXPECT_EQ(letIn, std::vector<std::shared_ptr<ViewerSession>>{second});
}

TEST_F(ConsentTest, AReplyFromAnotherThreadIsCarriedOutOnTheMainQueue) {
  installQuestion();
  const auto g = join("s1");
  host->hooks().askConsent(g);
  std::thread([reply = replies[0]] { reply(true); }).join();
  EXPECT_TRUE(letIn.empty());
  dispatcher.runUntilIdle();
  EXPECT_EQ(letIn, std::vector<std::shared_ptr<ViewerSession>>{g});
}

TEST_F(ConsentTest, WithoutAQuestionHandlerTheViewerIsLetInAtOnce) {
  const auto g = join("s1");
  host->hooks().askConsent(g);
  EXPECT_EQ(letIn, std::vector<std::shared_ptr<ViewerSession>>{g});
  EXPECT_TRUE(firebases[0]->sent.empty()) << "no waiting-approval";
  EXPECT_FALSE(host->viewer().consentPending);
}

}  // namespace
