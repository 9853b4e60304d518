// The web sign-in session: its checks, its tokens, the storage script's text
// and its secret item.
#include <gtest/gtest.h>

#include <string>

#include "TessalyCore/Account/AccountSession.h"
#include "TessalyCore/Account/AccountSessionStore.h"
#include "TessalyCore/Protocol/Json.h"
#include "TestSupport/FakeSecretStore.h"
#include "TestSupport/LogAudit.h"

using namespace tessaly;

namespace {

json::Value goodRecord() {
  return json::Value{{"uid", "u-1"},
                     {"email", "ada@example.com"},
                     {"emailVerified", true},
                     {"providerData", json::Value::array({json::Value{{"providerId", "google.com"}, {"uid", "1234"}}})},
                     {"stsTokenManager",
                      {{"refreshToken", "refresh-secret-1"}, {"accessToken", "access-secret-1"}, {"expirationTime", 1.7e12}}}};
}

std::string emailOf(size_t length) { return std::string(length - std::string("@example.com").size(), 'a') + "@example.com"; }

TEST(AccountSession, AcceptsOnlyACheckedGoogleRecord) {
  test::usedSecret("refresh-secret-1");
  test::usedSecret("access-secret-1");
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    bool accepted;
  };
  const Case cases[] = {
      {"the good record", [](json::Value&) {}, true},
      {"no uid", [](json::Value& r) { r.erase("uid"); }, false},
      {"empty uid", [](json::Value& r) { r["uid"] = ""; }, false},
      {"uid a number", [](json::Value& r) { r["uid"] = 7; }, false},
      {"e-mail without @", [](json::Value& r) { r["email"] = "ada.example.com"; }, false},
      {"e-mail of 254 characters", [](json::Value& r) { r["email"] = emailOf(254); }, true},
      {"e-mail of 255 characters", [](json::Value& r) { r["email"] = emailOf(255); }, false},
      // Characters, not bytes: 254 two-byte letters are still 254 characters.
      {"e-mail of 254 accented characters",
       [](json::Value& r) {
         std::string local;
         for (int i = 0; i < 254 - 12; ++i) local += "\xC3\xA9";
         r["email"] = local + "@example.com";
       },
       true},
      {"emailVerified missing", [](json::Value& r) { r.erase("emailVerified"); }, false},
      {"emailVerified false", [](json::Value& r) { r["emailVerified"] = false; }, false},
      {"emailVerified the text true", [](json::Value& r) { r["emailVerified"] = "true"; }, false},
      {"emailVerified 1", [](json::Value& r) { r["emailVerified"] = 1; }, false},
      {"another provider only",
       [](json::Value& r) { r["providerData"] = json::Value::array({json::Value{{"providerId", "password"}}}); }, false},
      {"Google after an entry without providerId",
       [](json::Value& r) {
         r["providerData"] = json::Value::array({json::Value{{"uid", "x"}}, json::Value{{"providerId", "google.com"}}});
       },
       true},
      {"a list entry that is not an object",
       [](json::Value& r) { r["providerData"].push_back("google.com"); }, false},
      {"providerData an object", [](json::Value& r) { r["providerData"] = json::Value{{"providerId", "google.com"}}; },
       false},
      {"no stsTokenManager", [](json::Value& r) { r.erase("stsTokenManager"); }, false},
      {"empty refresh token", [](json::Value& r) { r["stsTokenManager"]["refreshToken"] = ""; }, false},
      {"refresh token a number", [](json::Value& r) { r["stsTokenManager"]["refreshToken"] = 5; }, false},
  };
  for (const auto& c : cases) {
    json::Value record = goodRecord();
    c.change(record);
    const std::string text = json::dump(record);
    auto session = AccountSession::parse(text);
    EXPECT_EQ(session.has_value(), c.accepted) << c.name;
    if (session) {
      EXPECT_EQ(session->userJSON(), text) << c.name;
      EXPECT_EQ(session->email(), record["email"].get<std::string>()) << c.name;
    }
  }
}

TEST(AccountSession, RefusesTextThatIsNotASmallJsonObject) {
  const std::string good = json::dump(goodRecord());
  EXPECT_TRUE(AccountSession::parse(good));
  EXPECT_FALSE(AccountSession::parse(""));
  EXPECT_FALSE(AccountSession::parse("[" + good + "]"));
  EXPECT_FALSE(AccountSession::parse(good + "}"));
  EXPECT_FALSE(AccountSession::parse("\"" + good + "\""));
  // The record is kept byte for byte, white space included, up to 65536 bytes.
  std::string padded = good;
  padded.insert(1, AccountSession::maxBytes - good.size(), ' ');
  ASSERT_EQ(padded.size(), AccountSession::maxBytes);
  auto session = AccountSession::parse(padded);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->userJSON(), padded);
  padded.insert(1, " ");
  EXPECT_FALSE(AccountSession::parse(padded));
}

TEST(AccountSession, ReadsItsTokens) {
  struct Case {
    const char* name;
    json::Value manager;
    std::optional<AccountSession::Tokens> tokens;
  };
  const Case cases[] = {
      {"all three", {{"refreshToken", "r"}, {"accessToken", "a"}, {"expirationTime", 1700000000123.5}},
       AccountSession::Tokens{"a", 1700000000123.5, "r"}},
      {"an integer time", {{"refreshToken", "r"}, {"accessToken", "a"}, {"expirationTime", 1700000000123}},
       AccountSession::Tokens{"a", 1700000000123.0, "r"}},
      {"no access token, a text time", {{"refreshToken", "r"}, {"expirationTime", "1700000000123"}},
       AccountSession::Tokens{"", 0, "r"}},
  };
  for (const auto& c : cases) {
    json::Value record = goodRecord();
    record["stsTokenManager"] = c.manager;
    auto session = AccountSession::parse(json::dump(record));
    ASSERT_TRUE(session) << c.name;
    EXPECT_EQ(session->tokens(), c.tokens) << c.name;
  }
}

TEST(AccountSession, InjectionScriptCarriesTheRecordAsJsonText) {
  json::Value record = goodRecord();
  record["displayName"] = "Ada \"the first\" </script> O'Neil";
  auto session = AccountSession::parse(json::dump(record));
  ASSERT_TRUE(session);
  const std::string script = session->injectionScript("AIzaKey");
  const std::string prefix = "(function(){try{var a=";
  const std::string suffix = ";if(a.length===2)localStorage.setItem(a[0],a[1]);}catch(e){}})();";
  ASSERT_EQ(script.rfind(prefix, 0), 0u);
  ASSERT_GT(script.size(), prefix.size() + suffix.size());
  ASSERT_EQ(script.substr(script.size() - suffix.size()), suffix);
  EXPECT_EQ(script.find("</script>"), std::string::npos);
  auto array = json::parse(script.substr(prefix.size(), script.size() - prefix.size() - suffix.size()));
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, json::Value::array({"firebase:authUser:AIzaKey:tessaly", session->userJSON()}));
}

TEST(AccountSessionStore, KeepsTheRecordInItsSecretItem) {
  auto secrets = std::make_shared<test::FakeSecretStore>();
  AccountSessionStore store(secrets);
  EXPECT_FALSE(store.load());

  const std::string text = json::dump(goodRecord());
  auto session = AccountSession::parse(text);
  ASSERT_TRUE(session);
  store.save(*session);
  EXPECT_EQ(secrets->text("account-session"), text);
  EXPECT_EQ(store.load(), session);

  secrets->refuseWrites = true;
  json::Value other = goodRecord();
  other["uid"] = "u-2";
  EXPECT_THROW(store.save(*AccountSession::parse(json::dump(other))), std::runtime_error);
  EXPECT_EQ(store.load(), session);
  secrets->refuseWrites = false;

  // An item that is not UTF-8, or no longer passes the checks, reads as nothing.
  secrets->write("account-session", Bytes{'{', 0xFF, '}'});
  EXPECT_FALSE(store.load());
  other["emailVerified"] = false;
  secrets->setText("account-session", json::dump(other));
  EXPECT_FALSE(store.load());

  store.save(*session);
  store.clear();
  EXPECT_FALSE(secrets->read("account-session"));
  EXPECT_FALSE(store.load());
}

}  // namespace
