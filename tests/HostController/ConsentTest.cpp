// The question to the person at the computer before a support viewer is
// let in: its one answer, its 90 s, and answers that come too late. The
// gate runs over a fake road; the viewers are sessions of their own.
#include <gtest/gtest.h>

#include <thread>

#include "TessalyCore/HostController/ConsentGate.h"
#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/Support/VirtualDispatcher.h"

using namespace tessaly;
using namespace std::chrono_literals;

namespace {

// What the gate asked of the host: messages sent, sessions ended (the
// current one is marked ended, as the host does), viewers let in.
class FakeConsentRoad final : public ConsentGate::Road {
 public:
  std::function<void(std::function<void(bool)>)> consentQuestion() override { return question; }
  void send(SignalMessage message) override { sent.push_back(std::move(message)); }
  void endSession(const std::string& reason) override {
    ended.push_back(reason);
    if (current) current->markEnded();
  }
  void letIn(const std::weak_ptr<ViewerSession>& viewerSession) override { letInto.push_back(viewerSession.lock()); }

  std::vector<std::string> sentKinds() const {
    std::vector<std::string> out;
    for (const auto& m : sent) out.push_back(m.t == "notice" ? "notice:" + m.code.value_or("") : m.t);
    return out;
  }

  std::function<void(std::function<void(bool)>)> question;
  std::shared_ptr<ViewerSession> current;
  std::vector<SignalMessage> sent;
  std::vector<std::string> ended;
  std::vector<std::shared_ptr<ViewerSession>> letInto;
};

class ConsentTest : public ::testing::Test {
 protected:
  // A viewer joins and, like the session start, gets its 40 s sign-in
  // deadline; answers the session.
  std::shared_ptr<ViewerSession> join() {
    if (road->current) road->current->markEnded();
    auto s = ViewerSession::make(dispatcher.main());
    s->signInDeadline = s->schedule(40s, [this] { ++deadlinesDue; });
    road->current = s;
    return s;
  }

  void installQuestion() {
    road->question = [this](std::function<void(bool)> reply) { replies.push_back(std::move(reply)); };
  }

  VirtualDispatcher dispatcher;
  std::shared_ptr<FakeConsentRoad> road = std::make_shared<FakeConsentRoad>();
  std::shared_ptr<ConsentGate> gate = ConsentGate::make(dispatcher.main(), road);
  std::vector<std::function<void(bool)>> replies;
  int deadlinesDue = 0;
};

TEST_F(ConsentTest, TheViewerWaitsForTheAnswerBeyondTheSignInDeadline) {
  installQuestion();
  const auto g = join();
  gate->askConsent(g);

  EXPECT_EQ(road->sentKinds(), std::vector<std::string>{"notice:waiting-approval"});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(g->consentPending);

  dispatcher.advance(60s);
  EXPECT_EQ(deadlinesDue, 0) << "the sign-in deadline no longer applies";
  replies[0](true);
  EXPECT_TRUE(road->letInto.empty()) << "the reply only posts to the main queue";
  dispatcher.runUntilIdle();
  EXPECT_EQ(road->letInto, std::vector<std::shared_ptr<ViewerSession>>{g});
  EXPECT_FALSE(g->consentPending);

  dispatcher.advance(60s);
  EXPECT_EQ(road->sent.size(), 1u) << "no timeout after the answer";
  EXPECT_TRUE(road->ended.empty());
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
    road->sent.clear();
    road->ended.clear();
    installQuestion();
    const auto g = join();
    gate->askConsent(g);
    road->sent.clear();

    dispatcher.advance(c.after - 1ms);
    if (c.answer) replies[0](*c.answer);
    EXPECT_TRUE(road->sent.empty()) << "not before its time";
    dispatcher.advance(1ms);
    EXPECT_EQ(road->sentKinds(), (std::vector<std::string>{"notice:declined", "drop-viewer"}));
    EXPECT_EQ(road->ended, std::vector<std::string>{c.reason});
    EXPECT_TRUE(road->letInto.empty());

    replies[0](true);  // a late reply of that session
    dispatcher.advance(100s);
    EXPECT_TRUE(road->letInto.empty());
    EXPECT_EQ(road->ended.size(), 1u);
  }
}

TEST_F(ConsentTest, OnlyTheFirstReplyCounts) {
  installQuestion();
  const auto g = join();
  gate->askConsent(g);
  replies[0](true);
  replies[0](false);
  dispatcher.runUntilIdle();
  EXPECT_EQ(road->letInto, std::vector<std::shared_ptr<ViewerSession>>{g});
  EXPECT_TRUE(road->ended.empty()) << "the later refusal ends nothing";
  EXPECT_EQ(road->sentKinds(), std::vector<std::string>{"notice:waiting-approval"});
}

TEST_F(ConsentTest, AReplyAfterItsSessionEndedDoesNothingEvenWithANewViewerWaiting) {
  installQuestion();
  const auto first = join();
  gate->askConsent(first);
  const auto second = join();  // the first left
  gate->askConsent(second);
  ASSERT_EQ(replies.size(), 2u);

  replies[0](true);
  replies[0](false);
  dispatcher.runUntilIdle();
  EXPECT_TRUE(road->letInto.empty());
  EXPECT_TRUE(second->consentPending) << "the new question stays open";
  EXPECT_TRUE(road->ended.empty());

  dispatcher.advance(89s);
  replies[1](true);
  dispatcher.runUntilIdle();
  EXPECT_EQ(road->letInto, std::vector<std::shared_ptr<ViewerSession>>{second});
}

TEST_F(ConsentTest, AReplyFromAnotherThreadIsCarriedOutOnTheMainQueue) {
  installQuestion();
  const auto g = join();
  gate->askConsent(g);
  std::thread([reply = replies[0]] { reply(true); }).join();
  EXPECT_TRUE(road->letInto.empty());
  dispatcher.runUntilIdle();
  EXPECT_EQ(road->letInto, std::vector<std::shared_ptr<ViewerSession>>{g});
}

TEST_F(ConsentTest, WithoutAQuestionHandlerTheViewerIsLetInAtOnce) {
  const auto g = join();
  gate->askConsent(g);
  EXPECT_EQ(road->letInto, std::vector<std::shared_ptr<ViewerSession>>{g});
  EXPECT_TRUE(road->sent.empty()) << "no waiting-approval";
  EXPECT_FALSE(g->consentPending);
}

TEST_F(ConsentTest, OnceTheHostIsGoneNeitherAReplyNorTheTimeoutDoesAnything) {
  installQuestion();
  const auto g = join();
  gate->askConsent(g);
  road.reset();  // the gate held it weakly: the host went
  replies[0](true);
  dispatcher.advance(100s);
  EXPECT_TRUE(g->consentPending) << "nothing touched the session";
}

}  // namespace
