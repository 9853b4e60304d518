// The steps of a Google sign-in: the code exchange and the accounts
// service's sign-in over scripted replies, the user record, the texts and
// page, and the link records against the local database server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "TessalyCore/Account/AccountSession.h"
#include "TessalyCore/Account/GoogleSignIn.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/FakeHttpClient.h"
#include "TestSupport/LocalDbServer.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/VirtualPump.h"

using namespace tessaly;
using SignInFailure = GoogleSignIn::Failure;

namespace {

const GoogleDesktopClient client =
    *GoogleDesktopClient::make("123456789-abcdefghijkl.apps.googleusercontent.com", "GOCSPX-client_secret1");

class GoogleSignInSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* secret : {"code-secret-1", "verifier-secret-1", "google-id-secret", "google-access-secret",
                               "GOCSPX-client_secret1"})
      test::usedSecret(secret);
  }

  GoogleSignIn::Outcome<GoogleSignIn::GoogleTokens> exchange() {
    std::optional<GoogleSignIn::Outcome<GoogleSignIn::GoogleTokens>> out;
    GoogleSignIn::exchange("code-secret-1", "verifier-secret-1", "http://127.0.0.1:5555", client, GoogleEndpoints{},
                           http, dispatcher.main(), [&](auto result) { out.emplace(std::move(result)); });
    dispatcher.runUntilIdle();
    EXPECT_TRUE(out);
    return out ? std::move(*out) : GoogleSignIn::Outcome<GoogleSignIn::GoogleTokens>(unexpected(SignInFailure::cancelled()));
  }

  GoogleSignIn::Outcome<json::Value> firebase(std::optional<std::string> accessToken) {
    std::optional<GoogleSignIn::Outcome<json::Value>> out;
    GoogleSignIn::firebaseSignIn("google-id-secret", accessToken, "api-key-1", *Url::parse("https://auth.example.com/base/"),
                                 "google.com", http, dispatcher.main(), [&](auto result) { out.emplace(std::move(result)); });
    dispatcher.runUntilIdle();
    EXPECT_TRUE(out);
    return out ? std::move(*out) : GoogleSignIn::Outcome<json::Value>(unexpected(SignInFailure::cancelled()));
  }

  VirtualDispatcher dispatcher;
  std::shared_ptr<test::FakeHttpClient> http = std::make_shared<test::FakeHttpClient>();
};

TEST_F(GoogleSignInSteps, FormBodyEncodesValuesOnly) {
  EXPECT_EQ(GoogleSignIn::formBody({{"a b", "x y+z"}, {"k", "-._~AZaz09&=/%"}, {"e", "\xC3\xA9t\xC3\xA9"}}),
            "a b=x%20y%2Bz&k=-._~AZaz09%26%3D%2F%25&e=\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(GoogleSignIn::formBody({{"bad", "\xFF"}, {"ok", "1"}}), "bad=&ok=1");
}

TEST_F(GoogleSignInSteps, ExchangesTheCode) {
  http->queue(test::FakeHttpClient::reply(200, R"({"id_token":"google-id-secret","access_token":"google-access-secret"})"));
  auto tokens = exchange();
  ASSERT_TRUE(tokens.ok());
  EXPECT_EQ(tokens->idToken, "google-id-secret");
  EXPECT_EQ(tokens->accessToken, "google-access-secret");
  const auto& request = http->requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(request.timeout, std::chrono::seconds(30));
  EXPECT_EQ(request.headers, (decltype(request.headers){{"Content-Type", "application/x-www-form-urlencoded"}}));
  EXPECT_EQ(request.body, "code=code-secret-1&client_id=123456789-abcdefghijkl.apps.googleusercontent.com"
                          "&client_secret=GOCSPX-client_secret1&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555"
                          "&grant_type=authorization_code&code_verifier=verifier-secret-1");

  struct Case {
    HttpResult reply;
    std::string text;
  };
  const Case failures[] = {
      {test::FakeHttpClient::reply(200, R"({"id_token":"google-id-secret"})"), ""},
      {test::FakeHttpClient::reply(200, R"({"access_token":"x"})"), "Google did not accept the sign-in (HTTP 200)."},
      {test::FakeHttpClient::reply(400, "<html>no</html>"), "Google did not accept the sign-in (HTTP 400)."},
      {test::FakeHttpClient::reply(400, R"({"error":"invalid_grant"})"), "Google did not accept the sign-in (invalid_grant)."},
      {test::FakeHttpClient::reply(400, R"({"error":"invalid_grant","error_description":"Bad code"})"),
       "Google did not accept the sign-in (Bad code)."},
      {HttpError{"connection refused"}, "Google could not be reached. Check the connection."},
  };
  for (const auto& c : failures) {
    http->queue(c.reply);
    auto outcome = exchange();
    if (c.text.empty()) {
      ASSERT_TRUE(outcome.ok());
      EXPECT_EQ(outcome->accessToken, std::nullopt);
    } else {
      ASSERT_FALSE(outcome.ok()) << c.text;
      EXPECT_EQ(outcome.error(), SignInFailure::message(c.text));
    }
  }
}

TEST_F(GoogleSignInSteps, SignsInToTheAccountsService) {
  const std::string good = R"({"idToken":"fb-id","refreshToken":"fb-refresh","emailVerified":true,"email":"a@b.c"})";
  http->queue(test::FakeHttpClient::reply(200, good));
  auto reply = firebase("google-access-secret");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ((*reply)["email"], "a@b.c");
  ASSERT_EQ(http->requests().size(), 1u);
  const auto& request = http->requests()[0];
  EXPECT_EQ(request.url, "https://auth.example.com/base/v1/accounts:signInWithIdp?key=api-key-1");
  EXPECT_EQ(request.timeout, std::chrono::seconds(30));
  EXPECT_EQ(json::parse(*request.body), (json::Value{{"postBody", "id_token=google-id-secret&providerId=google.com"},
                                                     {"requestUri", "http://localhost"},
                                                     {"returnSecureToken", true},
                                                     {"returnIdpCredential", true}}));

  // A refusal of the ID token: the access token decides, when there is one.
  const std::string refusal = R"({"error":{"code":400,"message":"INVALID_IDP_RESPONSE"}})";
  http->queue(test::FakeHttpClient::reply(400, refusal));
  EXPECT_EQ(firebase(std::nullopt).error(),
            SignInFailure::message("Pellora could not sign in with that Google account (INVALID_IDP_RESPONSE)."));
  http->queue(test::FakeHttpClient::reply(400, refusal));
  http->queue(test::FakeHttpClient::reply(200, good));
  EXPECT_TRUE(firebase("google-access-secret").ok());
  EXPECT_EQ(json::parse(*http->requests().back().body)->at("postBody"),
            "access_token=google-access-secret&providerId=google.com");
  http->queue(test::FakeHttpClient::reply(400, refusal));
  http->queue(test::FakeHttpClient::reply(403, R"({"error":{"message":"SECOND"}})"));
  EXPECT_EQ(firebase("google-access-secret").error(),
            SignInFailure::message("Pellora could not sign in with that Google account (SECOND)."));

  struct Case {
    HttpResult reply;
    std::string text;
  };
  const Case failures[] = {
      {test::FakeHttpClient::reply(200, R"({"idToken":"x","refreshToken":"y"})"),
       "That Google account has no confirmed email address, so Pellora cannot use it."},
      {test::FakeHttpClient::reply(200, R"({"idToken":"x","refreshToken":"y","emailVerified":false})"),
       "That Google account has no confirmed email address, so Pellora cannot use it."},
      {test::FakeHttpClient::reply(200, R"({"idToken":"x","emailVerified":true})"),
       "Pellora could not sign in with that Google account (no answer)."},
      {test::FakeHttpClient::reply(500, "not json"), "Pellora could not sign in with that Google account (no answer)."},
      {HttpError{"timed out", true}, "Pellora could not be reached. Check the connection."},
  };
  for (const auto& c : failures) {
    http->queue(c.reply);
    const size_t before = http->requests().size();
    EXPECT_EQ(firebase(std::nullopt).error(), SignInFailure::message(c.text)) << c.text;
    EXPECT_EQ(http->requests().size(), before + 1);
  }
  // A transport failure ends it at once, access token or not.
  http->queue(HttpError{"refused"});
  const size_t before = http->requests().size();
  EXPECT_EQ(firebase("google-access-secret").error(),
            SignInFailure::message("Pellora could not be reached. Check the connection."));
  EXPECT_EQ(http->requests().size(), before + 1);
}

TEST_F(GoogleSignInSteps, MakesTheUserRecordOfTheReply) {
  const json::Value full{{"localId", "local-1"},
                         {"email", "ada@example.com"},
                         {"emailVerified", true},
                         {"idToken", "fb-id"},
                         {"refreshToken", "fb-refresh"},
                         {"expiresIn", "3599"},
                         {"rawUserInfo", R"({"sub":"1234","id":"5678"})"},
                         {"federatedId", "https://accounts.google.com/999"},
                         {"displayName", "Ada"},
                         {"photoUrl", "https://photo.example.com/a.png"}};
  const std::string text = GoogleSignIn::userJSON(full, "api-key-1", 1e12 + 0.5);
  EXPECT_EQ(text.rfind("{\"apiKey\":\"api-key-1\",\"appName\":\"tessaly\",\"createdAt\":\"1000000000000\",", 0), 0u) << text;
  auto record = json::parse(text);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["uid"], "local-1");
  EXPECT_EQ((*record)["isAnonymous"], false);
  EXPECT_EQ((*record)["lastLoginAt"], "1000000000000");
  EXPECT_EQ((*record)["displayName"], "Ada");
  EXPECT_EQ((*record)["photoURL"], "https://photo.example.com/a.png");
  EXPECT_EQ((*record)["stsTokenManager"],
            (json::Value{{"refreshToken", "fb-refresh"}, {"accessToken", "fb-id"}, {"expirationTime", 1e12 + 0.5 + 3599000}}));
  EXPECT_EQ((*record)["providerData"],
            json::Value::array({json::Value{{"providerId", "google.com"},
                                            {"uid", "1234"},
                                            {"email", "ada@example.com"},
                                            {"displayName", "Ada"},
                                            {"photoURL", "https://photo.example.com/a.png"}}}));
  // The record is a session the web page takes over.
  auto session = AccountSession::parse(text);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->email(), "ada@example.com");

  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    std::string providerUid;
    double expiration;
  };
  const Case fallbacks[] = {
      {"sub missing: id", [](json::Value& r) { r["rawUserInfo"] = R"({"id":"5678"})"; }, "5678", 1e12 + 3599000},
      {"no raw info: the federated id", [](json::Value& r) { r.erase("rawUserInfo"); }, "999", 1e12 + 3599000},
      {"raw info not JSON, a federated id ending in /",
       [](json::Value& r) { r["rawUserInfo"] = "{"; r["federatedId"] = "a/b/777/"; }, "777", 1e12 + 3599000},
      {"neither: the e-mail", [](json::Value& r) { r.erase("rawUserInfo"); r.erase("federatedId"); }, "ada@example.com",
       1e12 + 3599000},
      {"expiresIn a number", [](json::Value& r) { r["expiresIn"] = 60; }, "1234", 1e12 + 60000},
      {"expiresIn no number", [](json::Value& r) { r["expiresIn"] = "soon"; }, "1234", 1e12 + 3600000},
  };
  for (const auto& c : fallbacks) {
    json::Value reply = full;
    c.change(reply);
    auto changed = json::parse(GoogleSignIn::userJSON(reply, "k", 1e12));
    ASSERT_TRUE(changed) << c.name;
    EXPECT_EQ((*changed)["providerData"][0]["uid"], c.providerUid) << c.name;
    EXPECT_EQ((*changed)["stsTokenManager"]["expirationTime"], c.expiration) << c.name;
  }

  json::Value bare{{"displayName", ""}, {"photoUrl", ""}};
  auto minimal = json::parse(GoogleSignIn::userJSON(bare, "k", 1e12));
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->contains("displayName"));
  EXPECT_FALSE(minimal->contains("photoURL"));
  EXPECT_FALSE((*minimal)["providerData"][0].contains("displayName"));
  EXPECT_EQ((*minimal)["uid"], "");
  EXPECT_EQ((*minimal)["emailVerified"], false);
  EXPECT_FALSE(AccountSession::parse(json::dump(*minimal)));
}

TEST_F(GoogleSignInSteps, WordsErrorsAndThePage) {
  EXPECT_EQ(GoogleSignIn::explainGoogleError("access_denied"), "Google sign-in was cancelled.");
  EXPECT_EQ(GoogleSignIn::explainGoogleError("server_error"), "Google did not sign you in (server_error).");
  EXPECT_EQ(GoogleSignIn::escapeHTML("<b>&amp;</b> \"it's\""), "&lt;b&gt;&amp;amp;&lt;/b&gt; &quot;it&#39;s&quot;");

  const std::string ok = GoogleSignIn::resultPage(true, "Signed in as <a@b.c>.");
  EXPECT_EQ(ok.rfind("<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><meta name=\"viewport\" "
                     "content=\"width=device-width,initial-scale=1\"><title>Pellora</title>\n<style>:root{",
                     0),
            0u);
  EXPECT_NE(ok.find("--mark:#2f9e5b}"), std::string::npos);
  EXPECT_NE(ok.find("\nh1{font-size:21px;margin:0 0 8px}p{margin:0;color:var(--soft)}</style>\n"), std::string::npos);
  EXPECT_NE(ok.find("\"Segoe UI\",sans-serif}"), std::string::npos);
  EXPECT_EQ(ok.substr(ok.find("<main>")), "<main><div class=\"mark\">&#10003;</div><h1>You are signed in to Pellora</h1>"
                                          "<p>Signed in as &lt;a@b.c&gt;.</p></main></html>");
  const std::string failed = GoogleSignIn::resultPage(false, "x");
  EXPECT_NE(failed.find("--mark:#c2410c}"), std::string::npos);
  EXPECT_EQ(failed.substr(failed.find("<main>")), "<main><div class=\"mark\">!</div><h1>Not signed in</h1><p>x</p></main></html>");
}

class GoogleSignInLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.ok()) TESSALY_SKIP_WITHOUT(server.error());
    account = server.googleAccount("ada.l@mail.example.com");
    test::usedSecret(account.idToken);
    test::usedSecret("link-token-secret");
    // The host's open request that the link answers: the database takes a link only with its token.
    const double nowMs =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    server.set("linkRequests/D1", json::Value{{"token", "link-token-secret"}, {"until", nowMs + 300000}});
  }

  FirebaseConfig config() const {
    return FirebaseConfig("test-key", *Url::parse(server.baseURL()), std::nullopt, "", "", *Url::parse(server.authBase()),
                          std::nullopt, std::nullopt, FirebaseConfig::defaultIceServers());
  }

  GoogleSignIn::Outcome<void> link(const std::string& email, std::shared_ptr<HttpClient> client = nullptr) {
    std::optional<GoogleSignIn::Outcome<void>> out;
    GoogleSignIn::linkAsUser(config(), account.idToken, "D1", "link-token-secret", email, client ? client : http,
                             dispatcher.main(), [&](auto result) { out.emplace(std::move(result)); });
    EXPECT_TRUE(test::pumpUntil(dispatcher, [&] { return out.has_value(); }));
    return out ? std::move(*out) : GoogleSignIn::Outcome<void>(unexpected(SignInFailure::cancelled()));
  }

  test::LocalDbServer server;
  test::LocalDbServer::Account account;
  VirtualDispatcher dispatcher;
  std::shared_ptr<HttpClient> http = makeSystemHttpClient();
  test::LogCapture log;
};

TEST_F(GoogleSignInLink, WritesTheLinkAndTheAccountsListEntry) {
  ASSERT_TRUE(link("ada.l@mail.example.com").ok());
  auto record = server.tree("links/D1");
  EXPECT_EQ(record["email"], "ada.l@mail.example.com");
  EXPECT_EQ(record["token"], "link-token-secret");
  EXPECT_TRUE(record["at"].is_number());
  EXPECT_EQ(server.tree("userLinks"), (json::Value{{"ada,l@mail,example,com", {{"D1", true}}}}));
}

TEST_F(GoogleSignInLink, AFailedListEntryStillLinks) {
  server.fail(json::Value{{"path", "userLinks"}, {"subtree", true}, {"status", 500}});
  ASSERT_TRUE(link("ada.l@mail.example.com").ok());
  EXPECT_EQ(server.tree("links/D1")["email"], "ada.l@mail.example.com");
  EXPECT_TRUE(server.tree("userLinks").is_null());
  EXPECT_TRUE(log.contains("the account's list of computers was not updated (HTTP 500)"));
  for (const auto& entry : log.entries()) {
    EXPECT_EQ(entry.line.find("userLinks"), std::string::npos) << entry.line;
    EXPECT_EQ(entry.line.find("example"), std::string::npos) << entry.line;
  }

  // A list entry that gets no answer at all does not fail the link either.
  auto scripted = std::make_shared<test::FakeHttpClient>();
  scripted->queue(test::FakeHttpClient::reply(200, "{}"));
  scripted->queue(HttpError{"connection refused"});
  EXPECT_TRUE(link("ada.l@mail.example.com", scripted).ok());
  ASSERT_EQ(scripted->requests().size(), 2u);
  EXPECT_EQ(scripted->requests()[1].method, "PUT");
  EXPECT_EQ(scripted->requests()[1].body, "true");
  EXPECT_EQ(scripted->requests()[1].timeout, std::chrono::seconds(20));
}

TEST_F(GoogleSignInLink, RefusalsAndOtherStatusesFail) {
  struct Case {
    int status;
    std::string text;
  };
  const Case cases[] = {
      {401, "The database refused the link: only a Google account that may use Pellora can link a computer."},
      {403, "The database refused the link: only a Google account that may use Pellora can link a computer."},
      {500, "Could not link this computer (HTTP 500)."},
  };
  for (const auto& c : cases) {
    const std::string rule = server.fail(json::Value{{"path", "links/D1"}, {"status", c.status}, {"times", 1}});
    EXPECT_EQ(link("ada.l@mail.example.com").error(), SignInFailure::message(c.text)) << c.status;
  }
  EXPECT_TRUE(server.tree("userLinks").is_null());

  auto scripted = std::make_shared<test::FakeHttpClient>();
  scripted->queue(HttpError{"connection refused"});
  EXPECT_EQ(link("ada.l@mail.example.com", scripted).error(),
            SignInFailure::message("Could not link this computer. Check the connection."));
}

TEST_F(GoogleSignInLink, AnAddressThatCannotBeAKeyIsRefusedBeforeAnyRequest) {
  const size_t before = server.requests().size();
  const std::vector<std::string> refused = {"a/b@example.com", "a#b@example.com", "a$b@example.com",
                                            "a[b]@example.com", "a\x01" "b@example.com", "a\x7F" "b@example.com", ""};
  for (const auto& email : refused) {
    auto outcome = link(email);
    ASSERT_FALSE(outcome.ok()) << email;
    EXPECT_EQ(outcome.error().kind, SignInFailure::Kind::message);
    EXPECT_FALSE(outcome.error().text.empty());
  }
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_TRUE(server.tree("links").is_null());
  EXPECT_TRUE(server.tree("userLinks").is_null());
  EXPECT_EQ(GoogleSignIn::emailKey("a.b+c@d.e"), "a,b+c@d,e");
}

}  // namespace
