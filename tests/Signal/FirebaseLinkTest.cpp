// The account-link records against the local database server over real
// HTTP, in virtual time.
#include <cmath>
#include <regex>

#include "Signal/FirebaseClientFixture.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

using Opened = Expected<AccountLinks::Request, FirebaseFailure>;
using Read = Expected<std::optional<LinkRecord>, FirebaseFailure>;

// Tests the host's account-link calls (open, read and close) against the local database server, in
// virtual time. Each helper issues one asynchronous call and pumps the dispatcher until its
// callback has answered. signedIn runs one full start cycle to ready and then stops the client, so
// later calls have an ID token and a measured server clock but no live stream. Opening deletes
// links/<id> before it publishes a fresh token with an expiry on the server clock under
// linkRequests/<id>. Reading turns links/<id> into an optional record. Closing withdraws the
// request and, when asked, removes the link; a failed step stops the steps after it.
class FirebaseLink : public FirebaseClientFixture {
 protected:
  // A client after one whole cycle (signed in, server clock measured), stopped.
  std::shared_ptr<Client> signedIn() {
    auto c = make(Mode::mac);
    c->start();
    EXPECT_TRUE(pump([&] { return count(State::ready) >= 1; }));
    c->stop();
    // Draining the dispatcher after stop lets the stopped client's queued work finish, so none of
    // it runs during a later test step's pump.
    dispatcher.runUntilIdle();
    return c;
  }
  Opened open(Client& c) {
    std::optional<Opened> result;
    c.linkOpen([&](Opened r) { result.emplace(std::move(r)); });
    EXPECT_TRUE(pump([&] { return result.has_value(); }));
    // If the pump gave up before the callback ran, a transport failure is returned, so the
    // caller's assertion fails instead of it reading an empty optional.
    return result ? std::move(*result) : Opened(unexpected(FirebaseFailure::transport("no answer")));
  }
  Read read(Client& c) {
    std::optional<Read> result;
    c.linkRead([&](Read r) { result.emplace(std::move(r)); });
    EXPECT_TRUE(pump([&] { return result.has_value(); }));
    return result ? std::move(*result) : Read(unexpected(FirebaseFailure::transport("no answer")));
  }
  std::optional<FirebaseFailure> close(Client& c, bool unlink) {
    bool done = false;
    std::optional<FirebaseFailure> failure;
    // A separate done flag is needed because nullopt is the success answer, so the failure value
    // alone cannot tell a finished call from one still waiting.
    c.linkClose(unlink, [&](std::optional<FirebaseFailure> f) {
      failure = std::move(f);
      done = true;
    });
    EXPECT_TRUE(pump([&] { return done; }));
    return failure;
  }
  // Real wall-clock time rather than the dispatcher's virtual clock, because the server stamps
  // with its own real clock plus the configured offset.
  static double realNowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
};

}  // namespace

// Without an ID token every call fails with the same sign-in failure before any request is made.
TEST_F(FirebaseLink, WithoutAnIdTokenNothingIsSent) {
  auto c = make(Mode::mac);
  const auto notConnected = FirebaseFailure::of(FirebaseError::signIn("this computer is not connected yet"));
  auto opened = open(*c);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), notConnected);
  EXPECT_EQ(opened.error().description(), "this computer is not connected yet");
  auto record = read(*c);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), notConnected);
  EXPECT_EQ(close(*c, true), notConnected);
  // Withdrawing without unlinking answers nullopt even without a token.
  EXPECT_EQ(close(*c, false), std::nullopt) << "withdrawing without unlinking is quiet";
  // No request line at all proves the failures came from the client and not from the server.
  EXPECT_TRUE(madeLines().empty());
}

TEST_F(FirebaseLink, EachOpenReplacesTheRequestWithAFreshTokenOnTheServerClock) {
  // Puts the server clock 90 s ahead of real time.
  server.admin("config", json::Value{{"clockOffsetMs", 90000}});
  auto c = signedIn();
  server.set("links/123456789", json::Value{{"email", "ann@example.com"}, {"token", "old"}});
  auto first = open(*c);
  ASSERT_TRUE(first);
  EXPECT_EQ(server.tree("links/123456789"), nullptr) << "opening clears the earlier link";
  auto second = open(*c);
  ASSERT_TRUE(second);
  // The expiry is real now plus the 90 000 ms offset plus 300 000 ms of validity: a real now of 1
  // 000 000 gives 1 390 000, checked within 2 s.
  const double expectedUntil = realNowMs() + 90000 + 300000;

  // 32 characters of letters, digits, '_' and '-'.
  static const std::regex shape("^[A-Za-z0-9_-]{32}$");
  EXPECT_TRUE(std::regex_match(first->token, shape)) << first->token;
  EXPECT_TRUE(std::regex_match(second->token, shape)) << second->token;
  EXPECT_NE(first->token, second->token);
  EXPECT_NEAR(second->until, expectedUntil, 2000);
  auto stored = server.tree("linkRequests/123456789");
  EXPECT_EQ(stored.value("token", ""), second->token);
  EXPECT_EQ(stored.value("until", 0.0), second->until);
  // Exactly two fields are stored: the token and its expiry.
  EXPECT_EQ(stored.size(), 2u);
  // Each open deletes the link first, even when the earlier open already removed it, so two opens
  // make two DELETEs.
  EXPECT_EQ(countRequests("DELETE links/123456789"), 2u);
}

// Each case stores a value at links/<id> and reads it back. Extra keys are ignored and empty texts
// still count as a link. A non-text field, a missing field, a non-object or nothing reads
// successfully as no link, not as an error.
TEST_F(FirebaseLink, OnlyAnObjectWithATextEmailAndTokenIsALink) {
  auto c = signedIn();
  struct Case {
    const char* what;
    json::Value stored;
    std::optional<LinkRecord> expected;
  } cases[] = {
      {"a link", {{"email", "ann@example.com"}, {"token", "t1"}}, LinkRecord{"ann@example.com", "t1"}},
      {"extra keys", {{"email", "ann@example.com"}, {"token", "t1"}, {"at", 5}}, LinkRecord{"ann@example.com", "t1"}},
      {"empty texts", {{"email", ""}, {"token", ""}}, LinkRecord{"", ""}},
      {"a token that is a number", {{"email", "ann@example.com"}, {"token", 7}}, std::nullopt},
      {"no e-mail", {{"token", "t1"}}, std::nullopt},
      {"a text", "ann@example.com", std::nullopt},
      {"none", nullptr, std::nullopt},
  };
  for (const auto& k : cases) {
    server.set("links/123456789", k.stored);
    auto record = read(*c);
    ASSERT_TRUE(record) << k.what;
    EXPECT_EQ(*record, k.expected) << k.what;
  }
}

TEST_F(FirebaseLink, FailuresArePassedOnAndStopTheSteps) {
  auto c = signedIn();
  auto earlier = open(*c);
  ASSERT_TRUE(earlier);
  server.set("links/123456789", json::Value{{"email", "ann@example.com"}, {"token", earlier->token}});

  // A failed removal of the link: no new request is published.
  server.fail(json::Value{{"path", "links/123456789"}, {"method", "DELETE"}, {"status", 503}, {"times", 1}});
  auto failed = open(*c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().description(), "HTTP 503");
  // The failed DELETE stopped the open before publishing, so the request from the earlier open is
  // still there.
  EXPECT_EQ(server.tree("linkRequests/123456789/token"), earlier->token);

  server.fail(json::Value{{"path", "links/123456789"}, {"method", "GET"}, {"status", 401}, {"times", 1}});
  auto record = read(*c);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().description(), "HTTP 401");

  // Closing: a failed withdrawal keeps the link; then both go.
  server.fail(json::Value{{"path", "linkRequests/123456789"}, {"method", "DELETE"}, {"status", 500}, {"times", 1}});
  // value_or gives a default failure when the call reports none, so a wrongly successful close
  // fails the description check instead of throwing.
  EXPECT_EQ(close(*c, true).value_or(FirebaseFailure{}).description(), "HTTP 500");
  // The failed withdrawal ended the close before the unlink step, so the link survives.
  EXPECT_NE(server.tree("links/123456789"), nullptr);
  EXPECT_EQ(close(*c, false), std::nullopt);
  EXPECT_EQ(server.tree("linkRequests/123456789"), nullptr);
  EXPECT_NE(server.tree("links/123456789"), nullptr) << "without unlinking the link stays";
  // With the request already gone, this close succeeds and removes the link as well.
  EXPECT_EQ(close(*c, true), std::nullopt);
  EXPECT_EQ(server.tree("links/123456789"), nullptr);
}
