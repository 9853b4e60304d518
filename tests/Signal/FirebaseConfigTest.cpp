/*
 * Checks how FirebaseConfig reads setup codes, which are Base64URL-encoded JSON objects, and
 * public settings files. It also checks which fields setupCode writes back, GoogleDesktopClient's
 * checks of an ID and secret, and how database request URLs are built. validWire is an accepted
 * setup object. Each SetupCodeField case changes or removes one of its keys and states whether the
 * code must still parse, so most limits are tested on both sides. builtIn is checked against a
 * settings file written to a per-process temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TessalyCore/Signal/FirebaseConfig.h"
#include "TessalyCore/Support/Base64URL.h"

using namespace tessaly;

namespace {

// Version 1 and the four required fields. Every parameterised case starts from this object.
json::Value validWire() {
  return json::Value{{"v", 1},
                     {"apiKey", "AIzaTestKey"},
                     {"databaseURL", "https://example-db.example.com/"},
                     {"email", "host@example.com"},
                     {"password", "abcdefghijklmnop"}};
}

// A setup code is the JSON text encoded with Base64URL.
std::string codeOf(const json::Value& wire) { return Base64URL::encode(json::dump(wire)); }

std::string repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

TEST(FirebaseConfig, SetupCodeRoundTripsAndLeavesOutDefaults) {
  auto wire = validWire();
  wire["namespace"] = "tessaly-1";
  wire["domain"] = "viewer.example.com";
  // Spaces, tabs and line breaks around the code are trimmed before decoding.
  auto config = FirebaseConfig::parseSetupCode("\n  " + codeOf(wire) + " \r\n\t");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->email, "host@example.com");
  EXPECT_EQ(config->authBase, FirebaseConfig::defaultAuthBase());
  EXPECT_EQ(config->iceServers, FirebaseConfig::defaultIceServers());
  // The code gives an email and password, so it does not use anonymous sign-in.
  EXPECT_FALSE(config->remoteDomain);
  EXPECT_FALSE(config->googleClient);
  EXPECT_FALSE(config->usesAnonymousSignIn());

  // The default base is not written; remote domain and ICE servers are not carried.
  auto changed = *config;
  changed.remoteDomain = "other.example.com";
  changed.iceServers = {IceServerConfig{{"turn:t.example.com"}, "u", "c"}};
  // setupCode leaves out the default auth base and never writes remoteDomain or iceServers.
  // Parsing it back therefore gives the unchanged `config`, not `changed`.
  auto code = changed.setupCode();
  auto decoded = json::parse(std::string(reinterpret_cast<const char*>(Base64URL::decode(code)->data()),
                                         Base64URL::decode(code)->size()));
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->contains("authBase"));
  EXPECT_FALSE(decoded->contains("remoteDomain"));
  EXPECT_FALSE(decoded->contains("iceServers"));
  EXPECT_EQ(FirebaseConfig::parseSetupCode(code), config);

  // A base of its own is carried.
  wire["authBase"] = "http://localhost:9099/identitytoolkit.googleapis.com";
  auto withBase = FirebaseConfig::parseSetupCode(codeOf(wire));
  ASSERT_TRUE(withBase);
  EXPECT_EQ(withBase->authBase.text(), "http://localhost:9099/identitytoolkit.googleapis.com");
  EXPECT_EQ(FirebaseConfig::parseSetupCode(withBase->setupCode()), withBase);
}

struct SetupCase {
  const char* name;
  const char* key;
  json::Value value;  // null removes the key
  bool accepted;
};

class SetupCodeField : public ::testing::TestWithParam<SetupCase> {};

// A null value removes the key; any other value replaces it in validWire.
TEST_P(SetupCodeField, FollowsItsRule) {
  const auto& c = GetParam();
  auto wire = validWire();
  if (c.value.is_null()) {
    wire.erase(c.key);
  } else {
    wire[c.key] = c.value;
  }
  EXPECT_EQ(FirebaseConfig::parseSetupCode(codeOf(wire)).has_value(), c.accepted) << c.name;
}

// Boundaries, as the cases show. Passwords of 16 to 128 count user-perceived characters: 16 "e"
// plus combining accent pairs pass although they are 32 code points. Emails pass at 242 + 12 = 254
// characters but not 255, and domains at 253 but not 254. An http database URL passes only for
// localhost or 127.0.0.1.
INSTANTIATE_TEST_SUITE_P(
    Limits, SetupCodeField,
    ::testing::Values(
        SetupCase{"v2", "v", 2, false}, SetupCase{"vText", "v", "1", false},
        SetupCase{"vMissing", "v", nullptr, false},
        SetupCase{"password15", "password", repeat("p", 15), false},
        SetupCase{"password16", "password", repeat("p", 16), true},
        SetupCase{"password128", "password", repeat("p", 128), true},
        SetupCase{"password129", "password", repeat("p", 129), false},
        SetupCase{"password16Clusters", "password", repeat("e\xcc\x81", 16), true},  // 32 code points, 16 characters
        SetupCase{"emailNoAt", "email", "host.example.com", false},
        SetupCase{"emailSpace", "email", "host @example.com", false},
        SetupCase{"emailEmpty", "email", "", false},
        SetupCase{"email254", "email", repeat("a", 242) + "@example.com", true},
        SetupCase{"email255", "email", repeat("a", 243) + "@example.com", false},
        SetupCase{"apiKeyEmpty", "apiKey", "", false}, SetupCase{"apiKey128", "apiKey", repeat("k", 128), true},
        SetupCase{"apiKey129", "apiKey", repeat("k", 129), false},
        SetupCase{"apiKeyNumber", "apiKey", 5, false},
        SetupCase{"dbUpperScheme", "databaseURL", "HTTPS://DB.example.com", true},
        SetupCase{"dbHttpLocalhost", "databaseURL", "http://localhost:9000", true},
        SetupCase{"dbHttpLoopback", "databaseURL", "http://127.0.0.1:9000/", true},
        SetupCase{"dbHttpLoopbackUpper", "databaseURL", "HTTP://LOCALHOST:9000/", true},
        SetupCase{"dbHttpOther", "databaseURL", "http://db.example.com", false},
        SetupCase{"dbHttpLoopbackLookalike", "databaseURL", "http://127.0.0.1.example.com", false},
        SetupCase{"dbFtp", "databaseURL", "ftp://db.example.com", false},
        SetupCase{"dbNoHost", "databaseURL", "https:///path", false},
        SetupCase{"dbNoAuthority", "databaseURL", "https:db.example.com", false},
        SetupCase{"dbUser", "databaseURL", "https://user@db.example.com", false},
        SetupCase{"dbUserPassword", "databaseURL", "https://user:pw@db.example.com", false},
        SetupCase{"dbNotAURL", "databaseURL", "db example", false},
        SetupCase{"authBaseHttpOther", "authBase", "http://auth.example.com", false},
        SetupCase{"namespaceNonAscii", "namespace", "t\xc3\xa9st-\xe6\x97\xa5_1", true},
        SetupCase{"namespaceEmpty", "namespace", "", true},
        SetupCase{"namespaceDot", "namespace", "a.b", false},
        SetupCase{"namespaceSlash", "namespace", "a/b", false},
        SetupCase{"domainNonAscii", "domain", "vi\xc3\xa9wer.example.com", false},
        SetupCase{"domainUnderscore", "domain", "view_er.example.com", false},
        SetupCase{"domain253", "domain", repeat("a", 253), true},
        SetupCase{"domain254", "domain", repeat("a", 254), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FirebaseConfig, SetupCodeTextRules) {
  auto code = codeOf(validWire());
  EXPECT_TRUE(FirebaseConfig::parseSetupCode(" \n" + code + "\n "));
  EXPECT_FALSE(FirebaseConfig::parseSetupCode(""));
  EXPECT_FALSE(FirebaseConfig::parseSetupCode(" \n "));
  // Standard Base64 characters and padding are not a setup code.
  for (const char* bad : {"+", "/", "="}) {
    EXPECT_FALSE(FirebaseConfig::parseSetupCode(code.substr(0, 8) + bad + code.substr(8))) << bad;
  }
  EXPECT_FALSE(FirebaseConfig::parseSetupCode(code + "=="));
  // 4096 characters after trimming are allowed, more are not.
  auto big = validWire();
  // Searches filler lengths within 8 of an estimate of 3 bytes per 4 characters for one whose code
  // is exactly `length` long, and returns an empty string if none is found. 4098 is used instead
  // of 4097 because unpadded Base64 output never has a length of the form 4k + 1.
  auto sized = [&](size_t length) {
    big["filler"] = "";
    size_t base = codeOf(big).size();
    size_t estimate = (length - base) * 3 / 4;
    for (size_t n = estimate - 8; n < estimate + 8; ++n) {
      big["filler"] = repeat("x", n);
      if (codeOf(big).size() == length) return codeOf(big);
    }
    return std::string();
  };
  auto atLimit = sized(4096);
  auto overLimit = sized(4098);
  ASSERT_FALSE(atLimit.empty());
  ASSERT_FALSE(overLimit.empty());
  // The two spaces and the newline are trimmed first, so the 4096-character code is still within
  // the limit.
  EXPECT_TRUE(FirebaseConfig::parseSetupCode("  " + atLimit + "\n"));
  EXPECT_FALSE(FirebaseConfig::parseSetupCode(overLimit));
  // Not JSON, not an object.
  EXPECT_FALSE(FirebaseConfig::parseSetupCode(Base64URL::encode(std::string("not json"))));
  EXPECT_FALSE(FirebaseConfig::parseSetupCode(Base64URL::encode(std::string("[1,2]"))));
}

TEST(FirebaseConfig, PublicSettings) {
  json::Value settings{{"apiKey", "AIzaPublic"},
                       {"databaseURL", "https://db.example.com"},
                       {"email", "someone@example.com"},
                       {"password", "a-password-of-the-service"},
                       {"namespace", ""},
                       {"domain", nullptr},
                       {"remoteDomain", "remote.example.com"},
                       {"unknown", {1, 2, 3}}};
  // Public settings drop any email and password, which gives anonymous sign-in. An empty namespace
  // is kept, a null domain stays unset, unknown keys are ignored, and remoteDomain becomes the
  // page domain.
  auto config = FirebaseConfig::parsePublicSettings(json::dump(settings));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->email, "");
  EXPECT_EQ(config->password, "");
  EXPECT_TRUE(config->usesAnonymousSignIn());
  EXPECT_EQ(config->namespace_, std::optional<std::string>(""));
  EXPECT_FALSE(config->domain);
  EXPECT_EQ(config->pageDomain(), std::optional<std::string>("remote.example.com"));
  EXPECT_EQ(config->authBase, FirebaseConfig::defaultAuthBase());
  EXPECT_FALSE(config->googleClient);

  // A Google client is taken only when both values pass; a bad one never spoils the settings.
  const std::string id = "123456789012-abcdefghij0123456789.apps.googleusercontent.com";
  // An ID without a secret gives no Google client. A malformed ID (5 digits, upper case) leaves
  // the settings accepted but without a client.
  settings["googleClientId"] = id;
  EXPECT_FALSE(FirebaseConfig::parsePublicSettings(json::dump(settings))->googleClient);
  settings["googleClientSecret"] = "GOCSPX-secret_value";
  auto withClient = FirebaseConfig::parsePublicSettings(json::dump(settings));
  ASSERT_TRUE(withClient && withClient->googleClient);
  EXPECT_EQ(withClient->googleClient->id(), id);
  settings["googleClientId"] = "12345-ABC.apps.googleusercontent.com";
  auto malformed = FirebaseConfig::parsePublicSettings(json::dump(settings));
  ASSERT_TRUE(malformed);
  EXPECT_FALSE(malformed->googleClient);

  // Required keys and types.
  for (const char* key : {"apiKey", "databaseURL"}) {
    auto missing = settings;
    missing.erase(key);
    EXPECT_FALSE(FirebaseConfig::parsePublicSettings(json::dump(missing))) << key;
    auto nullValue = settings;
    nullValue[key] = nullptr;
    EXPECT_FALSE(FirebaseConfig::parsePublicSettings(json::dump(nullValue))) << key;
  }
  auto wrongType = settings;
  wrongType["domain"] = 5;
  EXPECT_FALSE(FirebaseConfig::parsePublicSettings(json::dump(wrongType)));
  auto badRemote = settings;
  badRemote["remoteDomain"] = "a_b.example.com";
  EXPECT_FALSE(FirebaseConfig::parsePublicSettings(json::dump(badRemote)));
  EXPECT_FALSE(FirebaseConfig::parsePublicSettings("not json"));
  EXPECT_FALSE(FirebaseConfig::parsePublicSettings("\"text\""));
}

// As the cases bound it, the ID is 6 to 20 digits, a hyphen, and 10 to 64 lower-case characters,
// followed by exactly ".apps.googleusercontent.com". The secret is 10 to 100 characters, and '+'
// is refused.
TEST(FirebaseConfig, GoogleDesktopClientChecks) {
  const std::string suffix = ".apps.googleusercontent.com";
  struct Case {
    std::string id, secret;
    bool ok;
  } cases[] = {
      {"123456-abcdefghij" + suffix, "0123456789", true},
      {"12345678901234567890-" + std::string(64, 'a') + suffix, std::string(100, 'Z'), true},
      {"12345-abcdefghij" + suffix, "0123456789", false},                     // 5 digits
      {"123456789012345678901-abcdefghij" + suffix, "0123456789", false},     // 21 digits
      {"123456-abcdefghi" + suffix, "0123456789", false},                     // 9 letters
      {"123456-" + std::string(65, 'a') + suffix, "0123456789", false},       // 65 letters
      {"123456-ABCDEFGHIJ" + suffix, "0123456789", false},                    // upper case
      {"123456-abcdefghij.apps.example.com", "0123456789", false},            // other domain
      {"123456-abcdefghij" + suffix + "x", "0123456789", false},              // trailing text
      {"123456-abcdefghij" + suffix, "012345678", false},                     // secret 9
      {"123456-abcdefghij" + suffix, std::string(101, 'a'), false},           // secret 101
      {"123456-abcdefghij" + suffix, "0123456789+", false},                   // secret character
  };
  for (const auto& c : cases) EXPECT_EQ(GoogleDesktopClient::make(c.id, c.secret).has_value(), c.ok) << c.id;
}

TEST(FirebaseConfig, DatabaseRequestURL) {
  // Positional arguments: key, database URL, namespace, email, password, auth base, two unset
  // options, and ICE servers.
  auto make = [](const std::string& database, std::optional<std::string> ns) {
    return FirebaseConfig("k", *Url::parse(database), std::move(ns), "", "", FirebaseConfig::defaultAuthBase(),
                          std::nullopt, std::nullopt, {});
  };
  // No path on the root; namespace, then token.
  EXPECT_EQ(make("https://db.example.com", "ns1").databaseRequestURL("hosts/123456789", "tok"),
            "https://db.example.com/hosts/123456789.json?ns=ns1&auth=tok");
  // One folder with a slash; the root's own query is replaced; extra items follow in order.
  EXPECT_EQ(make("http://127.0.0.1:9000/db/?old=1", std::nullopt)
                .databaseRequestURL("history/123", std::nullopt, {{"shallow", "true"}, {"orderBy", "\"$key\""}}),
            "http://127.0.0.1:9000/db/history/123.json?shallow=true&orderBy=%22%24key%22");
  // An empty namespace and an empty token are still sent; nothing at all removes the query.
  EXPECT_EQ(make("https://db.example.com/", "").databaseRequestURL("a", ""),
            "https://db.example.com/a.json?ns=&auth=");
  // With neither a namespace nor a token there is no query at all, and even the root's own x=1 is
  // gone.
  EXPECT_EQ(make("https://db.example.com/?x=1", std::nullopt).databaseRequestURL("a", std::nullopt),
            "https://db.example.com/a.json");
  // Characters that would break the URL are escaped in the path; the token is form-safe.
  EXPECT_EQ(make("https://db.example.com", std::nullopt).databaseRequestURL("sessions/1/a?b#c d%", "a+b/c="),
            "https://db.example.com/sessions/1/a%3Fb%23c%20d%25.json?auth=a%2Bb%2Fc%3D");
}

TEST(FirebaseConfig, BuiltInReadsTheResourceFile) {
  // The folder name includes the process ID, so parallel test runs do not share the settings file.
  auto dir = std::filesystem::temp_directory_path() / ("tessaly-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir / "firebase-app-settings.json");
    out << R"({"apiKey":"k","databaseURL":"https://db.example.com"})";
  }
  // With no explicit path, builtIn reads firebase-app-settings.json from the given folder. A
  // missing explicit file or a missing folder gives no config.
  auto config = FirebaseConfig::builtIn(std::nullopt, dir);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->databaseURL.text(), "https://db.example.com");
  EXPECT_FALSE(FirebaseConfig::builtIn(dir / "missing.json", dir));
  EXPECT_FALSE(FirebaseConfig::builtIn(std::nullopt, dir / "nowhere"));
  std::filesystem::remove_all(dir);
}
