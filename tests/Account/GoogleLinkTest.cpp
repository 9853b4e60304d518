#include "TessalyCore/Account/GoogleLink.h"

#include <gtest/gtest.h>

#include <map>

#include "TessalyCore/Support/VirtualDispatcher.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using Outcome = GoogleLink::Outcome;

constexpr double kPoll = 2;
constexpr const char* kPage = "https://page.example/host";

Duration seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

// A link over scripted operations on a virtual main queue. Every operation
// completes from the queue after its delay; hooks run when an operation is
// called, so a test can act while it is under way.
struct Harness {
  VirtualDispatcher dispatcher;
  double t0 = dispatcher.wallClock().nowMs();

  std::optional<std::string> page = kPage;
  Expected<AccountLinks::Request, FirebaseFailure> opened = AccountLinks::Request{"tok-1", t0 + 300000};
  double openDelay = 0.5;
  std::function<void(Harness&)> onOpen;
  // The answer to the n-th read (from 1); none answers no record.
  std::function<Expected<std::optional<LinkRecord>, FirebaseFailure>(int)> answer = [](int) {
    return Expected<std::optional<LinkRecord>, FirebaseFailure>(std::nullopt);
  };
  double readDelay = 0.5;
  std::function<void(Harness&, int)> onRead;
  std::optional<FirebaseFailure> closeFailure;

  // What happened.
  int reads = 0;
  std::vector<bool> closes;
  std::vector<std::string> openedURLs;
  std::vector<std::string> linked;
  std::vector<GoogleLink::State> changes;
  int stops = 0;
  std::optional<Outcome> outcome;
  double endedAt = -1;  // seconds after the start

  std::shared_ptr<GoogleLink> link;

  Harness() {
    auto& main = dispatcher.main();
    GoogleLink::Ops ops{
        [this, &main](AccountLinks::Opened done) {
          if (onOpen) onOpen(*this);
          main.postAfter(seconds(openDelay), [this, done] { done(opened); });
        },
        [this, &main](AccountLinks::Read done) {
          const int n = ++reads;
          if (onRead) onRead(*this, n);
          main.postAfter(seconds(readDelay), [this, done, n] { done(answer(n)); });
        },
        [this, &main](bool unlink, FirebaseDone done) {
          closes.push_back(unlink);
          main.postAfter(seconds(0.25), [this, done] { done(closeFailure); });
        }};
    link = std::make_shared<GoogleLink>(
        "dev-1", [this] { return page; }, [this](const Url& url) { openedURLs.push_back(url.text()); }, ops,
        [this] { return Date::fromMs(dispatcher.wallClock().nowMs()); }, GoogleLink::timerOn(main), kPoll);
    link->onChange = [this] { changes.push_back(link->state()); };
    link->onLinked = [this](const std::string& email) { linked.push_back(email); };
  }

  double elapsed() { return (dispatcher.wallClock().nowMs() - t0) / 1000; }

  void at(double s, std::function<void(Harness&)> action) {
    dispatcher.main().postAfter(seconds(s), [this, action] { action(*this); });
  }

  // A direct sign-in whose wait ends `after` seconds after it began with
  // `failure` (never, without a time); stop() ends it as stopped.
  void useDirect(std::optional<double> after, std::optional<GoogleLink::SignInError> failure = std::nullopt) {
    struct Flow {
      std::function<void(std::optional<GoogleLink::SignInError>)> waiter;
      void end(std::optional<GoogleLink::SignInError> failure) {
        if (auto w = std::move(waiter)) {
          waiter = nullptr;
          w(failure);
        }
      }
    };
    link->direct = [this, after, failure](const std::string& token, GoogleLink::DirectDone done) {
      auto flow = std::make_shared<Flow>();
      GoogleLink::DirectSignIn signIn{*Url::parse("https://accounts.example/auth?state=" + token),
                                      [flow](auto waiter) { flow->waiter = std::move(waiter); },
                                      [this, flow] {
                                        ++stops;
                                        flow->end(GoogleLink::SignInError::stopped());
                                      }};
      if (after) {
        dispatcher.main().postAfter(seconds(*after), [flow, failure] { flow->end(failure); });
      }
      dispatcher.main().post([done, signIn] { done(std::optional<GoogleLink::DirectSignIn>(signIn)); });
    };
  }

  void start() {
    link->start([this](Outcome o) {
      EXPECT_FALSE(outcome) << "start() ended twice";
      outcome = o;
      endedAt = elapsed();
    });
  }

  void runToEnd() { dispatcher.runAll(std::chrono::hours(1)); }
};

Expected<std::optional<LinkRecord>, FirebaseFailure> record(std::string email, std::string token) {
  return std::optional<LinkRecord>(LinkRecord{std::move(email), std::move(token)});
}

FirebaseFailure http(int status) { return FirebaseFailure::of(FirebaseError::http(status, "")); }

TEST(GoogleLink, ScriptedRuns) {
  using State = GoogleLink::State;
  const std::string pageURL = std::string(kPage) + "#link=dev-1.tok-1";
  const std::string timedOut = GoogleLink::timedOut;
  struct Run {
    const char* name;
    std::function<void(Harness&)> arrange;
    Outcome outcome;
    std::string lastProblem;
    std::vector<std::string> opened;
    std::vector<bool> closes;
    std::vector<std::string> linked = {};
    int stops = 0;
    double endedAt = -1;      // seconds after the start, when it matters
    double untilAfter = -1;   // `until` minus the start, when it matters
  } runs[] = {
      {"the page, linked at the third read",
       [](Harness& h) { h.answer = [](int n) { return n < 3 ? record("", "") : record("jo@example.com", "tok-1"); }; },
       Outcome::linked("jo@example.com"), "", {pageURL}, {false}, {"jo@example.com"}, 0, 0.5 + 3 * (kPoll + 0.5) + 0.25,
       300},
      {"the page with the app's hand-off text",
       [](Harness& h) {
         h.link->appHandoff = [] { return std::optional<std::string>("app=1&x=y"); };
         h.answer = [](int) { return record("jo@example.com", "tok-1"); };
       },
       Outcome::linked("jo@example.com"), "", {pageURL + "&app=1&x=y"}, {false}, {"jo@example.com"}},
      {"a page text that is no URL opens nothing",
       [](Harness& h) {
         h.page = "https://page.example/a b";
         h.answer = [](int) { return record("jo@example.com", "tok-1"); };
       },
       Outcome::linked("jo@example.com"), "", {}, {false}, {"jo@example.com"}},
      {"no page base", [](Harness& h) { h.page.reset(); }, Outcome::failed(GoogleLink::noPage), GoogleLink::noPage, {},
       {}},
      {"a server window of 200 s, a read that throws on every poll",
       [](Harness& h) {
         h.opened = AccountLinks::Request{"tok-1", h.t0 + 500 + 200000};
         h.answer = [](int) { return Expected<std::optional<LinkRecord>, FirebaseFailure>(unexpected(http(500))); };
       },
       Outcome::failed(timedOut), timedOut, {pageURL}, {false}, {}, 0, -1, 200.5},
      {"a server window of 900 s, records with an empty e-mail or another token",
       [](Harness& h) {
         h.opened = AccountLinks::Request{"tok-1", h.t0 + 900000};
         h.answer = [](int n) { return n % 2 ? record("", "tok-1") : record("jo@example.com", "tok-0"); };
       },
       Outcome::failed(timedOut), timedOut, {pageURL}, {false}, {}, 0, -1, 300.5},
      {"open refused by the rules", [](Harness& h) { h.opened = unexpected(http(403)); },
       Outcome::failed(GoogleLink::rulesNotUpdated), GoogleLink::rulesNotUpdated, {}, {}},
      {"open without a sign-in",
       [](Harness& h) { h.opened = unexpected(FirebaseFailure::of(FirebaseError::signIn(AccountLinks::notConnected))); },
       Outcome::failed("Could not start signing in: this computer is not connected yet"),
       "Could not start signing in: this computer is not connected yet", {}, {}},
      {"cancel during open",
       [](Harness& h) { h.at(0.2, [](Harness& h) { h.link->cancel(); }); }, Outcome::cancelled(), "", {}, {false}, {},
       0, 0.5},
      {"cancel during an open that fails",
       [](Harness& h) {
         h.opened = unexpected(http(500));
         h.at(0.2, [](Harness& h) { h.link->cancel(); });
       },
       Outcome::failed("Could not start signing in: HTTP 500"), "Could not start signing in: HTTP 500", {}, {false}},
      {"the direct sign-in's page",
       [](Harness& h) {
         h.useDirect(std::nullopt);
         h.answer = [](int n) { return n < 2 ? record("", "") : record("jo@example.com", "tok-1"); };
       },
       Outcome::linked("jo@example.com"), "", {"https://accounts.example/auth?state=tok-1"}, {false},
       {"jo@example.com"}, 0},
      {"cancel with a direct sign-in stops it once",
       [](Harness& h) {
         h.useDirect(std::nullopt);
         h.at(2.7, [](Harness& h) { h.link->cancel(); });
       },
       Outcome::cancelled(), "", {"https://accounts.example/auth?state=tok-1"}, {false}, {}, 1, 3},
      {"a direct failure is told at the next poll, not at once",
       [](Harness& h) { h.useDirect(0.1, GoogleLink::SignInError::message("Google said no.")); },
       Outcome::failed("Google said no."), "Google said no.", {"https://accounts.example/auth?state=tok-1"}, {false},
       {}, 0, 0.5 + kPoll + 0.25},
      {"a direct sign-in that ran out of time",
       [](Harness& h) { h.useDirect(kPoll + 0.1, GoogleLink::SignInError::stopped()); },
       Outcome::failed(timedOut), timedOut, {"https://accounts.example/auth?state=tok-1"}, {false}, {}, 0,
       0.5 + 2 * (kPoll + 0.5) - 0.5 + 0.25},
      {"a direct sign-in that cannot start",
       [](Harness& h) {
         h.link->direct = [](const std::string&, GoogleLink::DirectDone done) {
           done(unexpected(GoogleLink::SignInError::message("no listener")));
         };
       },
       Outcome::failed("Could not start signing in: no listener"), "Could not start signing in: no listener", {},
       {false}},
      {"unlink during a read that finds the record",
       [](Harness& h) {
         h.answer = [](int) { return record("jo@example.com", "tok-1"); };
         h.onRead = [](Harness& h, int) { h.link->unlink(); };
       },
       Outcome::cancelled(), "", {pageURL}, {true}, {}},
      {"cancel during a read that finds the record still links",
       [](Harness& h) {
         h.answer = [](int) { return record("jo@example.com", "tok-1"); };
         h.onRead = [](Harness& h, int) { h.link->cancel(); };
       },
       Outcome::linked("jo@example.com"), "", {pageURL}, {false, false}, {"jo@example.com"}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    Harness h;
    run.arrange(h);
    h.start();
    h.runToEnd();
    ASSERT_TRUE(h.outcome);
    EXPECT_EQ(*h.outcome, run.outcome) << h.outcome->text();
    EXPECT_EQ(h.link->lastProblem(), run.lastProblem);
    EXPECT_EQ(h.openedURLs, run.opened);
    EXPECT_EQ(h.closes, run.closes);
    EXPECT_EQ(h.linked, run.linked);
    EXPECT_EQ(h.stops, run.stops);
    EXPECT_EQ(h.link->state(), State::idle);
    EXPECT_FALSE(h.link->url());
    if (run.endedAt >= 0) {
      EXPECT_DOUBLE_EQ(h.endedAt, run.endedAt);
    }
    if (run.untilAfter >= 0) {
      EXPECT_DOUBLE_EQ((h.link->until().ms() - h.t0) / 1000, run.untilAfter);
      // A window that runs out ends once `until` has passed, not before.
      if (run.outcome == Outcome::failed(timedOut)) {
        EXPECT_GE(h.endedAt, run.untilAfter);
        EXPECT_LT(h.endedAt, run.untilAfter + kPoll + 1);
      }
    }
  }
}

TEST(GoogleLink, SecondStartWhileWaitingLeavesTheFirstRunning) {
  Harness h;
  h.answer = [](int n) { return n < 2 ? record("", "") : record("jo@example.com", "tok-1"); };
  h.start();
  h.dispatcher.advance(1s);
  ASSERT_TRUE(h.link->waiting());
  const auto changes = h.changes.size();
  std::optional<Outcome> second;
  h.link->start([&](Outcome o) { second = o; });
  EXPECT_EQ(second, Outcome::failed("already waiting"));
  EXPECT_EQ(h.changes.size(), changes);
  EXPECT_EQ(h.link->lastProblem(), "");
  h.runToEnd();
  EXPECT_EQ(h.outcome, Outcome::linked("jo@example.com"));
  EXPECT_EQ(h.reads, 2);
}

TEST(GoogleLink, ReopenOpensThePageOnlyWhileWaiting) {
  Harness h;
  h.link->reopen();  // idle
  h.start();
  ASSERT_TRUE(h.link->starting());
  h.link->reopen();
  EXPECT_TRUE(h.openedURLs.empty());
  h.dispatcher.advance(1s);
  ASSERT_TRUE(h.link->waiting());
  h.link->reopen();
  EXPECT_EQ(h.openedURLs, (std::vector<std::string>(2, std::string(kPage) + "#link=dev-1.tok-1")));
}

TEST(GoogleLink, UnlinkWithAFailingCloseStillTellsTheChange) {
  Harness h;
  h.start();
  h.dispatcher.advance(1s);
  ASSERT_TRUE(h.link->waiting());
  h.closeFailure = http(500);
  std::optional<std::optional<std::string>> answer;
  const auto changes = h.changes.size();
  h.link->unlink([&](std::optional<std::string> sentence) { answer = sentence; });
  EXPECT_EQ(h.link->state(), GoogleLink::State::idle);
  h.runToEnd();
  EXPECT_EQ(answer, std::optional<std::optional<std::string>>(std::string("HTTP 500")));
  EXPECT_EQ(h.changes.size(), changes + 1);
  EXPECT_EQ(h.outcome, Outcome::cancelled());
  EXPECT_EQ(h.closes, (std::vector<bool>{true}));
  EXPECT_EQ(h.link->lastProblem(), "");
}

TEST(GoogleLink, InitialsAndExplanations) {
  const std::map<std::string, std::string> initials = {
      {"jane.doe@example.com", "JD"}, {"jane@example.com", "JA"}, {"_jo@example.com", "_J"},
      {"a-b@example.com", "AB"},      {"ab@example.com", "AB"},   {"", "?"},
      {"@example.com", "?"},          {"x", "X"},                 {"émile.zola", "ÉZ"},
      {"straße", "ST"},               {"ß", "SS"},                {"..-@x", ".."},
  };
  for (const auto& [email, expected] : initials) EXPECT_EQ(GoogleLink::initials(email), expected) << email;

  EXPECT_EQ(GoogleLink::explain(http(401)), GoogleLink::rulesNotUpdated);
  EXPECT_EQ(GoogleLink::explain(http(403)), GoogleLink::rulesNotUpdated);
  EXPECT_EQ(GoogleLink::explain(http(500)), "Could not start signing in: HTTP 500");
  EXPECT_EQ(GoogleLink::explain(FirebaseFailure::transport("Could not connect")),
            "Could not start signing in: Could not connect");
  EXPECT_EQ(GoogleLink::describe(GoogleLink::SignInError::stopped()), "cancelled");

  // The sentences the person at the computer reads name this computer as it is.
  for (const std::string sentence : {GoogleLink::noPage, GoogleLink::timedOut, GoogleLink::rulesNotUpdated}) {
    EXPECT_EQ(sentence.find("Mac"), std::string::npos) << sentence;
  }
  EXPECT_EQ(std::string(GoogleLink::noPage), "This computer is not connected to a Pellora page yet.");
  EXPECT_EQ(std::string(GoogleLink::timedOut), "No Google sign-in arrived in time, so this computer was not linked.");
}

}  // namespace
}  // namespace tessaly
