// Google sign-in and the browser hand-off in headless Chromium: the local
// database server stands in for Google's endpoints and the accounts
// service; the flow and the hand-off server run on real loopback sockets,
// their queues in virtual time.
#include <gtest/gtest.h>

#include <future>

#include "TessalyCore/Account/AccountSession.h"
#include "E2EChecks.h"
#include "TessalyCore/Account/GoogleSignInFlow.h"
#include "TessalyCore/Account/HandoffServer.h"
#include "TessalyLinux/LoopbackNetworkAsio.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/LocalDbServer.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/VirtualPump.h"
#include "ViewerHarness.h"

using namespace tessaly;
using namespace tessaly::test;
using Failure = GoogleSignIn::Failure;
using SignedIn = GoogleSignIn::SignedIn;

namespace {

const char* clientId = "123456789-abcdefghijkl.apps.googleusercontent.com";
const char* clientSecret = "GOCSPX-e2e_client_secret";

// Every request as the system client sends it, but the code verifier of a
// code exchange replaced, when told so.
class VerifierChangingClient final : public HttpClient {
 public:
  explicit VerifierChangingClient(std::shared_ptr<HttpClient> inner) : inner_(std::move(inner)) {}
  TaskHandle send(HttpRequest request, Executor& executor, std::function<void(HttpResult)> done) override {
    if (request.body) {
      const auto at = request.body->find("&code_verifier=");
      if (at != std::string::npos) request.body = request.body->substr(0, at) + "&code_verifier=" + std::string(64, 'A');
    }
    return inner_->send(std::move(request), executor, std::move(done));
  }
  TaskHandle stream(HttpRequest request, Executor& executor, HttpStreamHandler handler) override {
    return inner_->stream(std::move(request), executor, std::move(handler));
  }

 private:
  std::shared_ptr<HttpClient> inner_;
};

class GoogleSignInE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ViewerHarness::unavailableReason(e2eDir)) browser.emplace(e2eDir);
  }
  static void TearDownTestSuite() { browser.reset(); }

  void SetUp() override {
    if (auto why = ViewerHarness::unavailableReason(e2eDir)) TESSALY_SKIP_WITHOUT(*why);
    if (!browser || !browser->ok()) TESSALY_SKIP_WITHOUT(browser ? browser->error() : "the browser did not start");
    if (!server.ok()) TESSALY_SKIP_WITHOUT(server.error());
    usedSecret(clientSecret);
    server.admin("google-client", json::Value{{"id", clientId}, {"secret", clientSecret}});
    server.admin("google-account", json::Value{{"email", "ada.l@example.com"}, {"name", "Ada"}});
  }

  void start(std::shared_ptr<HttpClient> fetch = nullptr) {
    GoogleSignInFlow::Options options{*GoogleDesktopClient::make(clientId, clientSecret), "e2e-key",
                                      *Url::parse(server.authBase()), GoogleEndpoints::on(server.baseURL()),
                                      std::string("ada.l@example.com"), GoogleSignIn::timeout};
    std::optional<GoogleSignIn::Outcome<std::shared_ptr<GoogleSignInFlow>>> started;
    GoogleSignInFlow::start(
        options,
        [this](const SignedIn& signedIn, std::function<void(GoogleSignIn::Outcome<void>)> done) {
          usedSecret(signedIn.idToken);
          thens.push_back(signedIn);
          done({});
        },
        {dispatcher, network, fetch ? fetch : http, clock}, dispatcher.main(),
        [&](auto outcome) { started.emplace(std::move(outcome)); });
    ASSERT_TRUE(pumpUntil(dispatcher, [&] { return started.has_value(); }));
    ASSERT_TRUE(started->ok());
    flow = **started;
  }

  void wait() {
    flow->wait(dispatcher.main(), [this](GoogleSignIn::Outcome<SignedIn> outcome) { outcomes.push_back(outcome); });
  }

  // A browser command, run while the test drives the queues.
  json::Value inBrowser(std::function<json::Value()> command) {
    auto answer = std::async(std::launch::async, std::move(command));
    EXPECT_TRUE(pumpUntil(dispatcher, [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                          std::chrono::seconds(60)));
    return answer.get();
  }
  json::Value open(const std::string& url) {
    return inBrowser([url] { return browser->open(url); });
  }

  static inline std::optional<ViewerHarness> browser;
  LocalDbServer server;
  VirtualDispatcher dispatcher;
  std::shared_ptr<LoopbackNetwork> network = std::make_shared<LoopbackNetworkAsio>();
  std::shared_ptr<HttpClient> http = makeSystemHttpClient();
  ManualWallClock clock;
  std::shared_ptr<GoogleSignInFlow> flow;
  std::vector<SignedIn> thens;
  std::vector<GoogleSignIn::Outcome<SignedIn>> outcomes;
};

TEST_F(GoogleSignInE2E, TheBrowserSignsInThroughGoogleAndTheFlowHandsOverTheAccount) {
  start();
  for (int i = 0; i < 3; ++i) wait();

  // The page icon (or any other address) is not the redirect: 404, and the flow waits on.
  const std::string origin = "http://127.0.0.1:" + std::to_string(flow->port());
  auto icon = open(origin + "/favicon.ico");
  EXPECT_EQ(icon["status"], 404);
  EXPECT_NE(icon["text"].get<std::string>().find(GoogleSignInFlow::notWaitingText), std::string::npos);

  auto page = open(flow->url());
  EXPECT_EQ(page["status"], 200);
  EXPECT_EQ(page["url"].get<std::string>().rfind(origin + "/?state=", 0), 0u);
  const std::string text = page["text"];
  EXPECT_NE(text.find("You are signed in to Pellora"), std::string::npos) << text;
  EXPECT_NE(text.find("Signed in as ada.l@example.com. You can close this tab and go back to Pellora."), std::string::npos);

  dispatcher.runUntilIdle();
  ASSERT_EQ(thens.size(), 1u);
  EXPECT_EQ(thens[0].email, "ada.l@example.com");
  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(*outcome, thens[0]);
  }
  wait();
  dispatcher.runUntilIdle();
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(*outcomes[3], thens[0]);

  // The record is a web session whose tokens work at the accounts service.
  auto session = AccountSession::parse(thens[0].session);
  ASSERT_TRUE(session);
  auto tokens = session->tokens();
  ASSERT_TRUE(tokens);
  usedSecret(tokens->refresh);
  auto refreshed = server.request("POST", "/securetoken.googleapis.com/v1/token?key=e2e-key",
                                  "grant_type=refresh_token&refresh_token=" + Url::percentEncode(tokens->refresh),
                                  {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(refreshed.status, 200);
}

TEST_F(GoogleSignInE2E, ADeniedConsentEndsTheFlow) {
  server.admin("google-consent", json::Value{{"consent", "deny"}});
  start();
  wait();
  auto page = open(flow->url());
  EXPECT_NE(page["text"].get<std::string>().find("Google sign-in was cancelled. You can close this tab."),
            std::string::npos);
  EXPECT_NE(page["text"].get<std::string>().find("Not signed in"), std::string::npos);
  dispatcher.runUntilIdle();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].error(), Failure::message("Google sign-in was cancelled."));
  EXPECT_TRUE(thens.empty());
}

TEST_F(GoogleSignInE2E, AWrongVerifierIsRefusedByGoogle) {
  start(std::make_shared<VerifierChangingClient>(http));
  wait();
  auto page = open(flow->url());
  EXPECT_NE(page["text"].get<std::string>().find(
                "Google did not accept the sign-in (Invalid code verifier.). Go back to Pellora and press Sign in again."),
            std::string::npos)
      << page.dump();
  dispatcher.runUntilIdle();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].error(), Failure::message("Google did not accept the sign-in (Invalid code verifier.)."));
  EXPECT_TRUE(thens.empty());
}

TEST_F(GoogleSignInE2E, ThePagePostsItsSessionToTheHandOffServer) {
  const std::string state = HandoffServer::randomState();
  usedSecret(state);
  auto handoff = HandoffServer::make(state, dispatcher, network);
  std::vector<std::string> events;
  std::optional<Expected<uint16_t>> started;
  handoff->start(
      std::chrono::seconds(300), [&](AccountSession s) { events.push_back("session " + s.email()); },
      [&] { events.push_back("end"); }, dispatcher.main(), [&](Expected<uint16_t> port) { started.emplace(port); });
  ASSERT_TRUE(pumpUntil(dispatcher, [&] { return started.has_value(); }));
  ASSERT_TRUE(started->ok());
  const std::string target = "http://127.0.0.1:" + std::to_string(**started) + "/signed-in";

  const std::string record = json::dump(json::Value{
      {"uid", "u-1"}, {"email", "ada.l@example.com"}, {"emailVerified", true},
      {"providerData", json::Value::array({json::Value{{"providerId", "google.com"}}})},
      {"stsTokenManager", {{"refreshToken", "e2e-handoff-refresh"}}}});
  usedSecret("e2e-handoff-refresh");
  auto stale = inBrowser([&] { return browser->postForm(target, json::Value{{"state", "old-state"}, {"session", record}}); });
  EXPECT_EQ(stale["status"], 400);
  EXPECT_NE(stale["text"].get<std::string>().find(HandoffServer::expiredText), std::string::npos);
  EXPECT_TRUE(events.empty());

  auto good = inBrowser([&] { return browser->postForm(target, json::Value{{"state", state}, {"session", record}}); });
  EXPECT_EQ(good["status"], 200);
  EXPECT_EQ(good["text"], HandoffServer::signedInText);
  dispatcher.runUntilIdle();
  EXPECT_EQ(events, (std::vector<std::string>{"session ada.l@example.com", "end"}));
}

TEST_F(GoogleSignInE2E, TheInjectionScriptStoresTheSessionInThePage) {
  const std::string record = json::dump(json::Value{
      {"uid", "u-1"}, {"email", "ada.l@example.com"}, {"emailVerified", true}, {"displayName", "Ada \"</script>\" O'Neil"},
      {"providerData", json::Value::array({json::Value{{"providerId", "google.com"}}})},
      {"stsTokenManager", {{"refreshToken", "e2e-injected-refresh"}}}});
  usedSecret("e2e-injected-refresh");
  auto session = AccountSession::parse(record);
  ASSERT_TRUE(session);
  inBrowser([] { return browser->open(browser->ownPage()); });
  ASSERT_EQ(browser->evaluate(session->injectionScript("e2e-key") + " true"), json::Value(true));
  EXPECT_EQ(browser->evaluate("localStorage.getItem('firebase:authUser:e2e-key:tessaly')"), json::Value(record));
}

}  // namespace
