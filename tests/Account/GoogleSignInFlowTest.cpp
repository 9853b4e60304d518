// The Google sign-in flow over real loopback sockets, with scripted Google
// and accounts-service replies, its queue and time-out in virtual time.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "TessalyCore/Account/GoogleSignInFlow.h"
#include "TessalyLinux/LoopbackNetworkAsio.h"
#include "TessalyCore/Support/Crypto.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/FakeHttpClient.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/RawHttpClient.h"
#include "TestSupport/VirtualPump.h"

using namespace tessaly;
using SignInFailure = GoogleSignIn::Failure;
using SignedIn = GoogleSignIn::SignedIn;

namespace {

// Holds every request until release(), then hands them to the scripted client.
class HeldHttpClient final : public HttpClient {
 public:
  explicit HeldHttpClient(std::shared_ptr<HttpClient> inner) : inner_(std::move(inner)) {}
  TaskHandle send(HttpRequest request, Executor& executor, std::function<void(HttpResult)> done) override {
    if (!holding_) return inner_->send(std::move(request), executor, std::move(done));
    held_.push_back({std::move(request), &executor, std::move(done)});
    return TaskHandle(std::make_shared<std::atomic<bool>>(false));
  }
  TaskHandle stream(HttpRequest request, Executor& executor, HttpStreamHandler handler) override {
    return inner_->stream(std::move(request), executor, std::move(handler));
  }
  void release() {
    holding_ = false;
    for (auto& h : held_) inner_->send(std::move(h.request), *h.executor, std::move(h.done));
    held_.clear();
  }
  size_t held() const { return held_.size(); }

 private:
  struct Held {
    HttpRequest request;
    Executor* executor;
    std::function<void(HttpResult)> done;
  };
  std::shared_ptr<HttpClient> inner_;
  bool holding_ = true;
  std::vector<Held> held_;
};

const std::string firebaseReply =
    R"({"localId":"local-1","email":"ada@example.com","emailVerified":true,"idToken":"flow-fb-id-secret",)"
    R"("refreshToken":"flow-fb-refresh-secret","expiresIn":"3600","federatedId":"https://accounts.google.com/42"})";

std::string queryValue(const std::string& url, const std::string& name) {
  const std::string key = "&" + name + "=";
  size_t at = url.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return url.substr(at, url.find('&', at) - at);
}

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
std::string bodyOf(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

class GoogleSignInFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* s : {"flow-code-secret", "flow-google-id-secret", "flow-fb-id-secret", "flow-fb-refresh-secret",
                          "GOCSPX-client_secret1"})
      test::usedSecret(s);
    scripted->setFallback([](const HttpRequest& request) -> HttpResult {
      if (request.url.find("/token") != std::string::npos)
        return HttpResponse{200, R"({"id_token":"flow-google-id-secret"})"};
      return HttpResponse{200, firebaseReply};
    });
  }

  void start(std::shared_ptr<HttpClient> fetch = nullptr, Duration timeout = std::chrono::seconds(300)) {
    GoogleSignInFlow::Options options{
        *GoogleDesktopClient::make("123456789-abcdefghijkl.apps.googleusercontent.com", "GOCSPX-client_secret1"),
        "api-key-1", *Url::parse("https://auth.example.com"), GoogleEndpoints{}, std::nullopt, timeout};
    std::optional<GoogleSignIn::Outcome<std::shared_ptr<GoogleSignInFlow>>> started;
    GoogleSignInFlow::start(
        options,
        [this](const SignedIn& signedIn, std::function<void(GoogleSignIn::Outcome<void>)> done) {
          thens.push_back(signedIn);
          done(thenResult);
        },
        {dispatcher, network, fetch ? fetch : scripted, clock}, dispatcher.main(),
        [&](auto outcome) { started.emplace(std::move(outcome)); });
    ASSERT_TRUE(test::pumpUntil(dispatcher, [&] { return started.has_value(); }));
    ASSERT_TRUE(started->ok()) << started->error().description();
    flow = **started;
    state = queryValue(flow->url(), "state");
    test::usedSecret(state);
  }

  void wait() {
    flow->wait(dispatcher.main(), [this](GoogleSignIn::Outcome<SignedIn> outcome) { outcomes.push_back(outcome); });
  }

  // Sends `request` on a connection of its own; the reply arrives in the future.
  std::future<std::string> send(const std::string& request, bool finish = false) {
    const uint16_t port = flow->port();
    return std::async(std::launch::async, [port, request, finish] {
      test::RawHttpClient client(port);
      client.send(request);
      if (finish) client.finishSending();
      return client.readAll();
    });
  }
  std::string await(std::future<std::string>& reply) {
    EXPECT_TRUE(test::pumpUntil(dispatcher, [&] {
      return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    return reply.get();
  }
  std::string get(const std::string& target) {
    auto reply = send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return await(reply);
  }
  std::string redirect(const std::string& rest) { return get("/?state=" + state + rest); }

  VirtualDispatcher dispatcher;
  std::shared_ptr<LoopbackNetwork> network = std::make_shared<LoopbackNetworkAsio>();
  std::shared_ptr<test::FakeHttpClient> scripted = std::make_shared<test::FakeHttpClient>();
  ManualWallClock clock{1e12};
  std::shared_ptr<GoogleSignInFlow> flow;
  std::string state;
  std::vector<SignedIn> thens;
  GoogleSignIn::Outcome<void> thenResult;
  std::vector<GoogleSignIn::Outcome<SignedIn>> outcomes;
};

TEST_F(GoogleSignInFlowTest, SignsInOnceAndEveryWaiterGetsTheSameAccount) {
  start();
  EXPECT_EQ(flow->url().find("https://accounts.google.com/o/oauth2/v2/auth?client_id="), 0u);
  EXPECT_EQ(queryValue(flow->url(), "redirect_uri"), "http%3A%2F%2F127.0.0.1%3A" + std::to_string(flow->port()));
  for (int i = 0; i < 3; ++i) wait();

  const std::string notWaiting = GoogleSignIn::resultPage(false, GoogleSignInFlow::notWaitingText);
  for (const std::string& request : std::vector<std::string>{
           "GET /favicon.ico HTTP/1.1\r\n\r\n", "GET /?state=wrong&code=c HTTP/1.1\r\n\r\n", "GET /?code=c HTTP/1.1\r\n\r\n",
        "POST /?state=" + state + "&code=c HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "get /?state=" + state + "&code=c HTTP/1.1\r\n\r\n", std::string(GoogleSignIn::maxHeadBytes + 1, 'x')}) {
    auto reply = send(request);
    const std::string text = await(reply);
    EXPECT_EQ(statusLine(text), "HTTP/1.1 404 Not Found") << request.substr(0, 60);
    EXPECT_EQ(bodyOf(text), notWaiting);
  }
  // A peer that leaves before its head ends gets nothing.
  auto gone = send("GET /?state=" + state, true);
  EXPECT_EQ(await(gone), "");
  EXPECT_TRUE(outcomes.empty());
  EXPECT_TRUE(scripted->requests().empty());

  const std::string page = redirect("&code=flow-code-secret&scope=email");
  EXPECT_EQ(statusLine(page), "HTTP/1.1 200 OK");
  EXPECT_EQ(bodyOf(page), GoogleSignIn::resultPage(true, "Signed in as ada@example.com. You can close this tab and go back to Pellora."));
  EXPECT_NE(page.find("Content-Length: " + std::to_string(bodyOf(page).size()) + "\r\nConnection: close\r\n"
                      "Cache-Control: no-store\r\n\r\n"),
            std::string::npos);

  // The code went to Google with the verifier of the URL's challenge and the same redirect address.
  ASSERT_EQ(scripted->requests().size(), 2u);
  const std::string& form = *scripted->requests()[0].body;
  EXPECT_NE(form.find("code=flow-code-secret&"), std::string::npos);
  EXPECT_NE(form.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(flow->port()) + "&"), std::string::npos);
  const std::string verifier = form.substr(form.find("code_verifier=") + 14);
  EXPECT_EQ(Base64URL::encode(Crypto::sha256(verifier)), queryValue(flow->url(), "code_challenge"));

  dispatcher.runUntilIdle();
  ASSERT_EQ(thens.size(), 1u);
  EXPECT_EQ(thens[0].email, "ada@example.com");
  EXPECT_EQ(thens[0].idToken, "flow-fb-id-secret");
  EXPECT_EQ(thens[0].session, GoogleSignIn::userJSON(*json::parse(firebaseReply), "api-key-1", 1e12));
  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(*outcome, thens[0]);
  }
  // Stop changes nothing now; a late waiter gets the account at once; the listener is gone.
  flow->stop();
  wait();
  dispatcher.runUntilIdle();
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(*outcomes[3], thens[0]);
  EXPECT_TRUE(test::refusedSoon(flow->port()));
}

TEST_F(GoogleSignInFlowTest, AnErrorRedirectEndsTheFlowWithoutUsingTheCode) {
  start();
  wait();
  const std::string page = redirect("&error=access_denied&code=flow-code-secret");
  EXPECT_EQ(statusLine(page), "HTTP/1.1 200 OK");
  EXPECT_EQ(bodyOf(page), GoogleSignIn::resultPage(false, "Google sign-in was cancelled. You can close this tab."));
  dispatcher.runUntilIdle();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].error(), SignInFailure::message("Google sign-in was cancelled."));
  EXPECT_TRUE(scripted->requests().empty());
  EXPECT_TRUE(thens.empty());
}

TEST_F(GoogleSignInFlowTest, AFailingStepOrThenEndsTheFlowWithItsText) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string text;
  };
  const Case cases[] = {
      {"Google refuses the code",
       [this] { scripted->queue(test::FakeHttpClient::reply(400, R"({"error":"invalid_grant"})")); },
       "Google did not accept the sign-in (invalid_grant)."},
      {"the caller's work fails", [this] { thenResult = unexpected(SignInFailure::message("The link was refused.")); },
       "The link was refused."},
  };
  for (const auto& c : cases) {
    thenResult = {};
    outcomes.clear();
    c.arrange();
    start();
    wait();
    const std::string page = redirect("&code=flow-code-secret");
    EXPECT_EQ(bodyOf(page), GoogleSignIn::resultPage(false, c.text + " Go back to Pellora and press Sign in again."))
        << c.name;
    dispatcher.runUntilIdle();
    ASSERT_EQ(outcomes.size(), 1u) << c.name;
    EXPECT_EQ(outcomes[0].error(), SignInFailure::message(c.text)) << c.name;
  }
}

TEST_F(GoogleSignInFlowTest, TheTimeOutDuringTheExchangeCancelsTheWaitersAtOnce) {
  auto held = std::make_shared<HeldHttpClient>(scripted);
  start(held, std::chrono::seconds(120));
  wait();
  wait();
  auto first = send("GET /?state=" + state + "&code=flow-code-secret HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(test::pumpUntil(dispatcher, [&] { return held->held() == 1; }));
  // The same redirect again while the exchange runs.
  EXPECT_EQ(statusLine(redirect("&code=flow-code-secret")), "HTTP/1.1 404 Not Found");

  dispatcher.advance(std::chrono::seconds(119));
  EXPECT_TRUE(outcomes.empty());
  dispatcher.advance(std::chrono::seconds(1));
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.error(), SignInFailure::cancelled());

  // The exchange goes on: the caller's work runs and the browser gets its page.
  held->release();
  const std::string page = await(first);
  EXPECT_EQ(statusLine(page), "HTTP/1.1 200 OK");
  EXPECT_NE(page.find("You are signed in to Pellora"), std::string::npos);
  EXPECT_EQ(thens.size(), 1u);
  wait();
  dispatcher.runUntilIdle();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[2].error(), SignInFailure::cancelled());
}

}  // namespace
