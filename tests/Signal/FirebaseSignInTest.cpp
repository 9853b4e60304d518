// Sign-in and the database's REST calls, each on its own, against scripted
// replies the local server does not give.
#include <gtest/gtest.h>

#include "TessalyCore/Signal/FirebaseDatabase.h"
#include "TessalyCore/Signal/FirebaseSignIn.h"
#include "TessalyCore/Signal/FirebaseSignalClient.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/FakeHttpClient.h"
#include "TestSupport/FakeSecretStore.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/LogCapture.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

const std::string kAccount = R"({"idToken":"id-1","refreshToken":"refresh-1","localId":"uid-1"})";
const std::string kStored = R"({"refreshToken":"r","uid":"u","database":"https://db.example.com"})";

class SignIn : public ::testing::Test {
 protected:
  static FirebaseConfig config(const std::string& authBase = "https://identitytoolkit.googleapis.com",
                               const std::string& email = "", const std::string& password = "") {
    return FirebaseConfig("key-1", *Url::parse("https://db.example.com"), std::nullopt, email, password,
                          *Url::parse(authBase), std::nullopt, std::nullopt, {});
  }
  std::shared_ptr<FirebaseSignIn> make(FirebaseMode mode, FirebaseConfig cfg,
                                       std::shared_ptr<SecretStoring> secrets = nullptr) {
    return std::make_shared<FirebaseSignIn>(dispatcher.main(), std::move(cfg), mode, http, std::move(secrets));
  }
  // One sign-in to its end: nothing, or why it failed.
  std::optional<FirebaseFailure> run(FirebaseSignIn& signIn) {
    bool done = false;
    std::optional<FirebaseFailure> failure;
    signIn.run([&](std::optional<FirebaseFailure> f) {
      done = true;
      failure = std::move(f);
    });
    dispatcher.runUntilIdle();
    EXPECT_TRUE(done);
    return failure;
  }
  std::string bodyOf(size_t i) const { return http->requests().at(i).body.value_or(""); }

  VirtualDispatcher dispatcher;
  LogCapture log;
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
};

std::optional<FirebaseFailure> refused(FirebaseError error) { return FirebaseFailure::of(std::move(error)); }

}  // namespace

TEST_F(SignIn, RefreshGoesToTheTokenServiceWithTheTokenFormEncoded) {
  struct Case {
    std::string authBase, tokenURL;
  } cases[] = {
      {"https://identitytoolkit.googleapis.com", "https://securetoken.googleapis.com/v1/token?key=key-1"},
      {"http://127.0.0.1:9/identitytoolkit.googleapis.com",
       "http://127.0.0.1:9/securetoken.googleapis.com/v1/token?key=key-1"},
      {"http://127.0.0.1:9/identitytoolkit.googleapis.com/",
       "http://127.0.0.1:9/securetoken.googleapis.com/v1/token?key=key-1"},
      {"http://127.0.0.1:9/p/identitytoolkit.googleapis.com/identitytoolkit.googleapis.com?q=1",
       "http://127.0.0.1:9/p/securetoken.googleapis.com/securetoken.googleapis.com/v1/token?key=key-1"},
      {"https://auth.example.com/base", "https://securetoken.googleapis.com/v1/token?key=key-1"},
      {"https://auth.example.com/base/", "https://securetoken.googleapis.com/v1/token?key=key-1"},
  };
  for (const auto& k : cases) {
    http = std::make_shared<FakeHttpClient>();
    auto store = std::make_shared<FakeSecretStore>();
    store->setText(AnonymousCredentialStore::item,
                   R"({"refreshToken":"a+b/c=d&e f","uid":"uid-0","database":"https://db.example.com"})");
    http->queue(FakeHttpClient::reply(200, R"({"id_token":"id-2","refresh_token":"r2","user_id":"uid-0"})"));
    auto signIn = make(FirebaseMode::mac, config(k.authBase), store);
    EXPECT_EQ(run(*signIn), std::nullopt);
    ASSERT_EQ(http->requests().size(), 1u);
    const auto& r = http->requests()[0];
    EXPECT_EQ(r.url, k.tokenURL);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", "application/x-www-form-urlencoded"}}));
    EXPECT_EQ(bodyOf(0), "grant_type=refresh_token&refresh_token=a%2Bb%2Fc%3Dd%26e%20f");
    // The token service's member names count like the sign-up's.
    EXPECT_EQ(signIn->idToken(), "id-2");
    EXPECT_EQ(signIn->refreshToken(), "r2");
    EXPECT_EQ(json::parse(store->text(AnonymousCredentialStore::item).value_or("")),
              json::parse(R"({"refreshToken":"r2","uid":"uid-0","database":"https://db.example.com"})"));
  }
}

TEST_F(SignIn, SignUpRequestAndStoredAccountForAnotherDatabase) {
  auto store = std::make_shared<FakeSecretStore>();
  // The same database with a slash added is another database: not used.
  store->setText(AnonymousCredentialStore::item,
                 R"({"refreshToken":"old","uid":"uid-0","database":"https://db.example.com/"})");
  http->queue(FakeHttpClient::reply(200, kAccount));
  auto signIn = make(FirebaseMode::mac, config(), store);
  auto readToken = signIn->idTokenReader();
  auto readUid = signIn->uidReader();
  EXPECT_EQ(readToken(), "");
  EXPECT_EQ(run(*signIn), std::nullopt);
  ASSERT_EQ(http->requests().size(), 1u);
  EXPECT_EQ(http->requests()[0].url, "https://identitytoolkit.googleapis.com/v1/accounts:signUp?key=key-1");
  EXPECT_EQ(json::parse(bodyOf(0)), (json::Value{{"returnSecureToken", true}}));
  EXPECT_EQ(signIn->uid(), "uid-1");
  EXPECT_EQ(json::parse(store->text(AnonymousCredentialStore::item).value_or("")),
            json::parse(R"({"refreshToken":"refresh-1","uid":"uid-1","database":"https://db.example.com"})"));
  // The readers other threads use see the sign-in, and nothing once it is gone.
  EXPECT_EQ(readToken(), "id-1");
  EXPECT_EQ(readUid(), "uid-1");
  signIn.reset();
  EXPECT_EQ(readToken(), "");
  EXPECT_EQ(readUid(), "");
}

TEST_F(SignIn, SupportModeSignsUpEvenWithAnEmail) {
  http->queue(FakeHttpClient::reply(200, kAccount));
  auto signIn = make(FirebaseMode::support, config("https://identitytoolkit.googleapis.com", "a@example.com", "p-0123456789abcdef"));
  EXPECT_EQ(run(*signIn), std::nullopt);
  ASSERT_EQ(http->requests().size(), 1u);
  EXPECT_NE(http->requests()[0].url.find("accounts:signUp"), std::string::npos);
}

TEST_F(SignIn, PasswordSignInReplies) {
  struct Case {
    int status;
    std::string body;
    std::optional<FirebaseFailure> failure;
  } cases[] = {
      {200, R"({"idToken":"id-9"})", std::nullopt},
      {400, R"({"error":{"message":"INVALID_PASSWORD : more words"}})",
       refused(FirebaseError::credentialsRevoked("INVALID_PASSWORD : more words"))},
      {400, R"({"error":{"message":"INVALID_LOGIN_CREDENTIALS"}})",
       refused(FirebaseError::credentialsRevoked("INVALID_LOGIN_CREDENTIALS"))},
      {400, R"({"error":{"message":"EMAIL_NOT_FOUND"}})", refused(FirebaseError::credentialsRevoked("EMAIL_NOT_FOUND"))},
      {400, R"({"error":{"message":"USER_DISABLED"}})", refused(FirebaseError::credentialsRevoked("USER_DISABLED"))},
      {403, R"({"error":{"message":"INVALID_PASSWORD"}})", refused(FirebaseError::signIn("INVALID_PASSWORD"))},
      {400, R"({"error":{"message":"TOO_MANY_ATTEMPTS_TRY_LATER"}})",
       refused(FirebaseError::signIn("TOO_MANY_ATTEMPTS_TRY_LATER"))},
      {200, R"({"kind":"no token"})", refused(FirebaseError::signIn("sign-in failed"))},
      {200, R"({"idToken":5})", refused(FirebaseError::signIn("sign-in failed"))},
      {500, "not json", refused(FirebaseError::signIn("sign-in failed"))},
      // A reason that says nothing is no reason.
      {400, R"({"error":{"message":""}})", refused(FirebaseError::signIn("sign-in failed"))},
      {503, R"({"error":{"message":7}})", refused(FirebaseError::signIn("sign-in failed"))},
  };
  usedSecret("p-0123456789abcdef");
  for (const auto& k : cases) {
    http = std::make_shared<FakeHttpClient>();
    http->queue(FakeHttpClient::reply(k.status, k.body));
    auto signIn = make(FirebaseMode::mac, config("https://identitytoolkit.googleapis.com", "a@example.com", "p-0123456789abcdef"));
    EXPECT_EQ(run(*signIn), k.failure) << k.body;
    ASSERT_EQ(http->requests().size(), 1u);
    EXPECT_EQ(http->requests()[0].url,
              "https://identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=key-1");
    EXPECT_EQ(json::parse(bodyOf(0)), (json::Value{{"email", "a@example.com"}, {"password", "p-0123456789abcdef"},
                                                   {"returnSecureToken", true}}));
    EXPECT_EQ(signIn->idToken(), k.failure ? "" : "id-9") << k.body;
    // A password sign-in leaves the anonymous account alone.
    EXPECT_EQ(signIn->uid(), "");
  }
  for (const auto& e : log.entries()) EXPECT_EQ(e.line.find("p-0123456789abcdef"), std::string::npos);
}

TEST_F(SignIn, RefusedRefreshThenRefusedSignUpStopsTheAttempt) {
  auto store = std::make_shared<FakeSecretStore>();
  store->setText(AnonymousCredentialStore::item, kStored);
  http->queue(FakeHttpClient::reply(400, R"({"error":{"message":"TOKEN_EXPIRED"}})"));
  http->queue(FakeHttpClient::reply(400, R"({"error":{"message":"OPERATION_NOT_ALLOWED"}})"));
  auto signIn = make(FirebaseMode::mac, config(), store);
  EXPECT_EQ(run(*signIn), refused(FirebaseError::signIn("OPERATION_NOT_ALLOWED")));
  ASSERT_EQ(http->requests().size(), 2u);
  EXPECT_NE(http->requests()[0].url.find("/v1/token"), std::string::npos);
  EXPECT_NE(http->requests()[1].url.find("accounts:signUp"), std::string::npos);
  EXPECT_FALSE(store->read(AnonymousCredentialStore::item));
  EXPECT_TRUE(signIn->refreshToken().empty());

  // A member present with the wrong type does not fall back to the other name.
  http = std::make_shared<FakeHttpClient>();
  store->setText(AnonymousCredentialStore::item, kStored);
  http->queue(FakeHttpClient::reply(200, R"({"idToken":1,"id_token":"x","refresh_token":"r","user_id":"u"})"));
  auto typed = make(FirebaseMode::mac, config(), store);
  EXPECT_EQ(run(*typed), refused(FirebaseError::signIn("sign-in failed")));
  ASSERT_EQ(http->requests().size(), 1u);
  EXPECT_TRUE(typed->idToken().empty());
}

TEST_F(SignIn, OnlyTheTokenServicesRefusalsForgetTheAccount) {
  auto error = [](int status, const std::string& reason) {
    return FakeHttpClient::reply(status, json::dump(json::Value{{"error", {{"code", status}, {"message", reason}}}}));
  };
  struct Case {
    HttpResult reply;
    bool forgotten;
  } cases[] = {
      {error(400, "TOKEN_EXPIRED"), true},
      {error(400, "USER_DISABLED"), true},
      {error(400, "USER_NOT_FOUND"), true},
      {error(400, "INVALID_REFRESH_TOKEN"), true},
      {error(400, "INVALID_GRANT_TYPE"), true},
      {error(400, "INVALID_REFRESH_TOKEN : the token is malformed"), true},
      // Anything else is the service's trouble, not the account's: tried again with the same account.
      {error(400, "API key not valid. Please pass a valid API key."), false},
      {error(400, "TOO_MANY_ATTEMPTS_TRY_LATER"), false},
      {error(400, "MISSING_REFRESH_TOKEN"), false},
      {error(400, "TOKEN_EXPIRED_SOON"), false},
      {error(403, "TOKEN_EXPIRED"), false},
      {FakeHttpClient::reply(400, "<html>bad request</html>"), false},
      {FakeHttpClient::reply(503, "busy"), false},
      {HttpError{"Connection refused"}, false},
  };
  for (const auto& k : cases) {
    http = std::make_shared<FakeHttpClient>();
    auto store = std::make_shared<FakeSecretStore>();
    store->setText(AnonymousCredentialStore::item, kStored);
    http->queue(k.reply);
    http->queue(FakeHttpClient::reply(503, "the sign-up is not served in this test"));
    auto signIn = make(FirebaseMode::mac, config(), store);
    EXPECT_TRUE(run(*signIn));
    std::string label = std::holds_alternative<HttpResponse>(k.reply) ? std::get<HttpResponse>(k.reply).body : "transport";
    ASSERT_EQ(http->requests().size(), k.forgotten ? 2u : 1u) << label;
    EXPECT_EQ(signIn->refreshToken().empty(), k.forgotten) << label;
    EXPECT_EQ(store->read(AnonymousCredentialStore::item).has_value(), !k.forgotten) << label;
    if (!k.forgotten) {
      // The next try refreshes the same account again.
      run(*signIn);
      ASSERT_EQ(http->requests().size(), 2u) << label;
      EXPECT_NE(http->requests()[1].url.find("/v1/token"), std::string::npos) << label;
      EXPECT_EQ(http->requests()[1].body, http->requests()[0].body) << label;
    }
  }
}

TEST_F(SignIn, AStoreThatRefusesTheAccountIsLoggedAndSignInStillCounts) {
  auto store = std::make_shared<FakeSecretStore>();
  store->refuseWrites = true;
  http->queue(FakeHttpClient::reply(200, kAccount));
  auto signIn = make(FirebaseMode::mac, config(), store);
  EXPECT_EQ(run(*signIn), std::nullopt);
  EXPECT_EQ(signIn->idToken(), "id-1");
  EXPECT_TRUE(log.contains("cannot keep the anonymous sign-in: the store is locked"));
}

TEST_F(SignIn, ACancelledSignInSaysNothing) {
  http->queue(FakeHttpClient::reply(200, kAccount));
  auto signIn = make(FirebaseMode::mac, config());
  bool done = false;
  signIn->run([&](std::optional<FirebaseFailure>) { done = true; });
  signIn->cancel();
  dispatcher.runUntilIdle();
  EXPECT_FALSE(done);
  EXPECT_TRUE(signIn->idToken().empty());
}

TEST(FirebaseDatabaseCalls, RepliesAndTheirErrors) {
  VirtualDispatcher dispatcher;
  auto http = std::make_shared<FakeHttpClient>();
  FirebaseConfig config("key-1", *Url::parse("https://db.example.com"), std::nullopt, "", "",
                        FirebaseConfig::defaultAuthBase(), std::nullopt, std::nullopt, {});
  std::string token = "tok";
  auto database = std::make_shared<FirebaseDatabase>(dispatcher.main(), config, http, [&] { return token; });
  struct Case {
    HttpResult reply;
    std::optional<FirebaseFailure> failure;
    std::optional<json::Value> value;
  } cases[] = {
      {FakeHttpClient::reply(401, std::string(500, 'x')), refused(FirebaseError::http(401, std::string(200, 'x'))), {}},
      {FakeHttpClient::reply(500, std::string(199, 'x') + "\xc3\xa9"), refused(FirebaseError::http(500, "")), {}},
      {FakeHttpClient::reply(0, ""), refused(FirebaseError::badResponse()), {}},
      {HttpError{"Connection refused"}, FirebaseFailure::transport("Connection refused"), {}},
      {FakeHttpClient::reply(200, ""), {}, {}},
      {FakeHttpClient::reply(200, "not json"), {}, {}},
      {FakeHttpClient::reply(200, "1700000000123"), {}, json::Value(1700000000123)},
      {FakeHttpClient::reply(204, R"({"until":5})"), {}, json::Value{{"until", 5}}},
  };
  for (const auto& k : cases) {
    http->queue(k.reply);
    bool done = false;
    database->call("PUT", "hosts/123456789/online", json::Value{{".sv", "timestamp"}},
                   [&](std::optional<FirebaseFailure> failure, std::optional<json::Value> value) {
                     done = true;
                     EXPECT_EQ(failure, k.failure);
                     EXPECT_EQ(value, k.value);
                   });
    dispatcher.runUntilIdle();
    EXPECT_TRUE(done);
  }
  const auto& r = http->requests().front();
  EXPECT_EQ(r.url, "https://db.example.com/hosts/123456789/online.json?auth=tok");
  EXPECT_EQ(r.body, std::optional<std::string>(R"({".sv":"timestamp"})"));
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
  // The token is read for each call.
  token = "tok-2";
  http->queue(FakeHttpClient::reply(200, ""));
  database->call("DELETE", "a/b", std::nullopt, [](std::optional<FirebaseFailure>, std::optional<json::Value>) {});
  dispatcher.runUntilIdle();
  EXPECT_EQ(http->requests().back().url, "https://db.example.com/a/b.json?auth=tok-2");
  EXPECT_FALSE(http->requests().back().body);
  EXPECT_EQ(FirebaseError::http(401, "x").errorDescription(), "HTTP 401");
  EXPECT_EQ(FirebaseError::badResponse().errorDescription(), "an unexpected reply");
}

TEST_F(SignIn, RelayServersComeFromTheViewerSitesServiceForTheSignedInAccount) {
  auto cfg = config();
  cfg.domain = "viewer.example.com";
  cfg.remoteDomain = "relay.example.com";  // preferred
  http->setFallback([](const HttpRequest& r) -> HttpResult {
    if (r.url.find("accounts:signUp") != std::string::npos) return FakeHttpClient::reply(200, kAccount);
    if (r.url == "https://relay.example.com/api/turn")
      return FakeHttpClient::reply(200, R"({"iceServers":[{"urls":["turn:t.example.com:3478"],"username":"u","credential":"c"}]})");
    return FakeHttpClient::reply(500, "");
  });
  auto c = std::make_shared<FirebaseSignalClient>(dispatcher,
                                                  FirebaseSignalClient::Settings{cfg, "123456789", "", FirebaseMode::support, "linux", ""},
                                                  FirebaseSignalClient::Dependencies{.http = http});
  const std::vector<IceServerConfig> fallback{IceServerConfig{{"stun:fallback.example.com:3478"}, {}, {}}};

  // Before any sign-in there is nobody to ask for.
  std::optional<RelayServers::Result> result;
  c->relayIceServers(fallback, [&](std::optional<RelayServers::Result> r) { result = r; });
  dispatcher.runUntilIdle();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->reason, "no-sign-in");
  EXPECT_EQ(result->servers, fallback);
  EXPECT_FALSE(c->cachedRelayServers());

  c->start();
  dispatcher.runUntilIdle();
  result.reset();
  c->relayIceServers(fallback, [&](std::optional<RelayServers::Result> r) { result = r; });
  dispatcher.runUntilIdle();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->reason, "fetched");
  EXPECT_TRUE(result->relay);
  bool asked = false;
  for (const auto& r : http->requests()) {
    if (r.url != "https://relay.example.com/api/turn") continue;
    asked = true;
    bool bearer = false;
    for (const auto& [name, value] : r.headers) bearer = bearer || value == "Bearer id-1";
    EXPECT_TRUE(bearer);
  }
  EXPECT_TRUE(asked);
  ASSERT_TRUE(c->cachedRelayServers());
  EXPECT_EQ(c->cachedRelayServers()->at(0).urls, std::vector<std::string>{"turn:t.example.com:3478"});
  EXPECT_TRUE(c->relaySeedJSON());
  // The warm-up serves the young cached list.
  result.reset();
  c->warmRelay(fallback, [&](std::optional<RelayServers::Result> r) { result = r; });
  dispatcher.runUntilIdle();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->reason, "cached");
  c->stop();
  dispatcher.runUntilIdle();
}

TEST(SignalTransportDefaults, AChannelWithoutARelayListAnswersNothing) {
  struct Bare final : SignalTransport {
    void setOnState(StateCallback) override {}
    void setOnMessage(MessageCallback) override {}
    void start() override {}
    void stop() override {}
    void send(const SignalMessage&) override {}
    std::optional<std::string> mintViewerToken(const std::string&) override { return std::nullopt; }
    void revokeViewerToken(const std::string&) override {}
  } bare;
  int answers = 0;
  bare.relayIceServers({}, [&](std::optional<RelayServers::Result> r) { answers += r ? 10 : 1; });
  bare.warmRelay({}, [&](std::optional<RelayServers::Result> r) { answers += r ? 10 : 1; });
  EXPECT_EQ(answers, 2);
  EXPECT_FALSE(bare.cachedRelayServers());
  EXPECT_FALSE(bare.relaySeedJSON());
}
