// Linking this computer to a Google account with real parts: a mac-mode
// signalling client on the local database server supplies the link
// records, a Google sign-in flow is the direct sign-in and writes the link
// as the signed-in user, and headless Chromium opens the page the link
// asked for. Queues run in virtual time; the polls wait on its timers.
#include <gtest/gtest.h>

#include <future>

#include "TessalyCore/Account/GoogleLink.h"
#include "E2EChecks.h"
#include "TessalyCore/Account/GoogleSignInFlow.h"
#include "TessalyLinux/LoopbackNetworkAsio.h"
#include "TessalyCore/Signal/FirebaseSignalClient.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/LocalDbServer.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/TempFolder.h"
#include "TestSupport/VirtualPump.h"
#include "ViewerHarness.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

const char* linkClientId = "123456789-linklinklink.apps.googleusercontent.com";
const char* linkClientSecret = "GOCSPX-e2e_link_secret";
const char* deviceId = "987654321";
const char* email = "ada.l@example.com";

class AccountLinkE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ViewerHarness::unavailableReason(e2eDir)) browser.emplace(e2eDir);
  }
  static void TearDownTestSuite() { browser.reset(); }

  void SetUp() override {
    if (auto why = ViewerHarness::unavailableReason(e2eDir)) TESSALY_SKIP_WITHOUT(*why);
    if (!browser || !browser->ok()) TESSALY_SKIP_WITHOUT(browser ? browser->error() : "the browser did not start");
    if (!server.ok()) TESSALY_SKIP_WITHOUT(server.error());
    usedSecret(linkClientSecret);
    server.admin("google-client", json::Value{{"id", linkClientId}, {"secret", linkClientSecret}});
    server.admin("google-account", json::Value{{"email", email}, {"name", "Ada"}});
  }

  void TearDown() override {
    if (client) {
      usedSecret(client->account().idToken());
      usedSecret(client->account().refreshToken());
      client->stop();
      dispatcher.runUntilIdle();
    }
  }

  FirebaseConfig config() const {
    return FirebaseConfig("e2e-key", *Url::parse(server.baseURL()), std::nullopt, "", "",
                          *Url::parse(server.authBase()), std::nullopt, std::nullopt,
                          FirebaseConfig::defaultIceServers());
  }

  // A running mac-mode host, signed in, its server clock measured.
  void startHost() {
    FirebaseSignalClient::Settings settings{config(), deviceId, "Ada's desk", FirebaseSignalClient::Mode::mac, "linux",
                                            "1.0"};
    FirebaseSignalClient::Dependencies dependencies;
    dependencies.http = http;
    dependencies.nextID = [](const std::string&) -> std::string { throw std::runtime_error("no further device ID"); };
    dependencies.identityDirectory = identity.path();
    client = std::make_shared<FirebaseSignalClient>(dispatcher, settings, dependencies);
    bool ready = false;
    client->setOnState([&ready](SignalClient::State s) { ready = ready || s == SignalClient::State::ready; });
    client->start();
    ASSERT_TRUE(pumpUntil(dispatcher, [&] { return ready; }));
    client->setOnState([](SignalClient::State) {});
  }

  // The link over the host's records, with a Google sign-in as its direct
  // sign-in: the flow's `then` writes the link as the signed-in user.
  std::shared_ptr<GoogleLink> makeLink() {
    auto c = client;
    GoogleLink::Ops ops{[c](AccountLinks::Opened done) { c->linkOpen(std::move(done)); },
                        [c](AccountLinks::Read done) { c->linkRead(std::move(done)); },
                        [c](bool unlink, FirebaseDone done) { c->linkClose(unlink, std::move(done)); }};
    auto link = std::make_shared<GoogleLink>(
        deviceId, [this] { return std::optional<std::string>(server.baseURL() + "/page"); },
        [this](const Url& url) { opened.push_back(url.text()); }, ops,
        [this] { return Date::fromMs(dispatcher.wallClock().nowMs()); }, GoogleLink::timerOn(dispatcher.main()), 2);
    link->direct = [this](const std::string& token, GoogleLink::DirectDone done) {
      GoogleSignInFlow::Options options{*GoogleDesktopClient::make(linkClientId, linkClientSecret), "e2e-key",
                                        *Url::parse(server.authBase()), GoogleEndpoints::on(server.baseURL()),
                                        std::string(email), GoogleSignIn::timeout};
      auto then = [this, token](const GoogleSignIn::SignedIn& signedIn,
                                std::function<void(GoogleSignIn::Outcome<void>)> linked) {
        usedSecret(signedIn.idToken);
        GoogleSignIn::linkAsUser(config(), signedIn.idToken, deviceId, token, signedIn.email, http,
                                 dispatcher.main(), std::move(linked));
      };
      GoogleSignInFlow::start(
          options, then, {dispatcher, network, http, clock}, dispatcher.main(),
          [this, done](GoogleSignIn::Outcome<std::shared_ptr<GoogleSignInFlow>> started) {
            if (!started) return done(unexpected(GoogleLink::SignInError{started.error().isCancelled(),
                                                                         started.error().description()}));
            auto flow = *started;
            GoogleLink::DirectSignIn signIn{
                *Url::parse(flow->url()),
                [this, flow](std::function<void(std::optional<GoogleLink::SignInError>)> ended) {
                  flow->wait(dispatcher.main(), [ended](GoogleSignIn::Outcome<GoogleSignIn::SignedIn> outcome) {
                    if (outcome) return ended(std::nullopt);
                    ended(GoogleLink::SignInError{outcome.error().isCancelled(), outcome.error().description()});
                  });
                },
                [flow] { flow->stop(); }};
            done(std::optional<GoogleLink::DirectSignIn>(signIn));
          });
    };
    return link;
  }

  // Runs the queues, moving virtual time on while nothing else is due, until
  // `done` holds.
  bool runUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 400; ++i) {
      if (pumpUntil(dispatcher, done, 50ms)) return true;
      dispatcher.advance(500ms);
    }
    return done();
  }

  json::Value open(const std::string& url) {
    auto answer = std::async(std::launch::async, [url] { return browser->open(url); });
    EXPECT_TRUE(pumpUntil(
        dispatcher, [&] { return answer.wait_for(0s) == std::future_status::ready; }, 60s));
    return answer.get();
  }

  static inline std::optional<ViewerHarness> browser;
  LocalDbServer server;
  VirtualDispatcher dispatcher{SystemWallClock::shared().nowMs()};
  TempFolder identity;
  std::shared_ptr<LoopbackNetwork> network = std::make_shared<LoopbackNetworkAsio>();
  std::shared_ptr<HttpClient> http = makeSystemHttpClient();
  ManualWallClock clock{SystemWallClock::shared().nowMs()};
  std::shared_ptr<FirebaseSignalClient> client;
  std::vector<std::string> opened;
};

}  // namespace

TEST_F(AccountLinkE2E, ADirectGoogleSignInLinksThisComputerAndUnlinkRemovesIt) {
  startHost();
  auto link = makeLink();
  std::optional<GoogleLink::Outcome> outcome;
  std::vector<std::string> linked;
  link->onLinked = [&](const std::string& e) { linked.push_back(e); };
  link->start([&](GoogleLink::Outcome o) { outcome = o; });
  ASSERT_TRUE(runUntil([&] { return !opened.empty(); }));
  ASSERT_TRUE(link->waiting());
  const auto request = server.tree(std::string("linkRequests/") + deviceId);
  ASSERT_TRUE(request.is_object()) << request.dump();
  const std::string token = request.value("token", "");
  usedSecret(token);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].rfind(server.baseURL() + "/o/oauth2/v2/auth?", 0), 0u) << opened[0];

  // The browser goes through the stand-in's consent and back to the flow.
  auto page = open(opened[0]);
  EXPECT_EQ(page["status"], 200);
  const std::string text = page["text"];
  EXPECT_NE(text.find("Signed in as ada.l@example.com."), std::string::npos) << text;

  ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, GoogleLink::Outcome::linked(email)) << outcome->text();
  EXPECT_EQ(linked, std::vector<std::string>{email});
  EXPECT_EQ(link->state(), GoogleLink::State::idle);
  EXPECT_EQ(link->lastProblem(), "");
  const auto record = server.tree(std::string("links/") + deviceId);
  EXPECT_EQ(record.value("email", ""), email) << record.dump();
  EXPECT_EQ(record.value("token", ""), token) << record.dump();
  EXPECT_TRUE(server.tree(std::string("linkRequests/") + deviceId).is_null());
  EXPECT_EQ(server.tree(std::string("userLinks/ada,l@example,com/") + deviceId), json::Value(true));

  std::optional<std::optional<std::string>> unlinked;
  link->unlink([&](std::optional<std::string> failure) { unlinked = failure; });
  ASSERT_TRUE(runUntil([&] { return unlinked.has_value(); }));
  EXPECT_EQ(*unlinked, std::nullopt);
  EXPECT_TRUE(server.tree(std::string("links/") + deviceId).is_null());
}
