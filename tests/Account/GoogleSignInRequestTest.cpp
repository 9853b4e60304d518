// The Google redirect read from the browser's request, and the URL the
// browser is sent to.
#include <gtest/gtest.h>

#include <string>

#include "TessalyCore/Account/GoogleSignIn.h"
#include "TessalyCore/Support/Crypto.h"

using namespace tessaly;

namespace {

using Callback = GoogleSignIn::Callback;

TEST(GoogleSignInRequest, FindsTheTargetOfAGet) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"a GET", "GET /?state=s&code=c HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "/?state=s&code=c"},
      {"a body is not looked at", "GET /a HTTP/1.1\r\n\r\nPOST /b", "/a"},
      {"runs of spaces", "GET    /a   HTTP/1.1\r\n\r\n", "/a"},
      {"the head not ended", "GET /a HTTP/1.1\r\nHost: x\r\n", std::nullopt},
      {"16384 bytes without an end", std::string(GoogleSignIn::maxHeadBytes, 'a'), std::nullopt},
      {"one more byte", std::string(GoogleSignIn::maxHeadBytes + 1, 'a'), ""},
      {"lower-case get", "get /a HTTP/1.1\r\n\r\n", ""},
      {"a POST", "POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ""},
      {"one word", "GET\r\n\r\n", ""},
      {"not UTF-8", "GET /\xC3 HTTP/1.1\r\n\r\n", ""},
      {"an empty head", "\r\n\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GoogleSignIn::requestTarget(c.bytes), c.target) << c.name;
}

TEST(GoogleSignInRequest, ReadsTheRedirectOfItsOwnState) {
  const std::string state = "Abc-_123456789012345678x";
  struct Case {
    const char* name;
    std::string target;
    std::optional<Callback> callback;
  };
  const Case cases[] = {
      {"a code", "/?state=" + state + "&code=4%2F0Ab-c&scope=email", Callback::code("4/0Ab-c")},
      {"a plus sign stays", "/?code=a+b&state=" + state, Callback::code("a+b")},
      {"an error wins over a code", "/?state=" + state + "&error=access_denied&code=c", Callback::error("access_denied")},
      {"an empty error runs the code", "/?state=" + state + "&error=&code=c", Callback::code("c")},
      {"the first item of a name counts", "/?state=" + state + "&code=first&code=second", Callback::code("first")},
      {"another state", "/?state=" + state + "x&code=c", std::nullopt},
      {"no state", "/?code=c", std::nullopt},
      {"a state without a value", "/?state&code=c", std::nullopt},
      {"neither code nor error", "/?state=" + state, std::nullopt},
      {"an empty code", "/?state=" + state + "&code=", std::nullopt},
      {"another path", "/favicon.ico?state=" + state + "&code=c", std::nullopt},
      {"no path", "?state=" + state + "&code=c", std::nullopt},
      {"an empty target", "", std::nullopt},
      {"not a URL", "/?state=" + state + "&code=a b", std::nullopt},
      {"a broken escape", "/?state=" + state + "&code=%zz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(GoogleSignIn::readCallback(c.target, state), c.callback) << c.name;
}

TEST(GoogleSignInRequest, MakesTheAuthorizationURL) {
  auto client = GoogleDesktopClient::make("123456789-abcdefghijkl.apps.googleusercontent.com", "GOCSPX-abcdefghij");
  ASSERT_TRUE(client);
  const std::string base =
      "https://accounts.google.com/o/oauth2/v2/auth?client_id=123456789-abcdefghijkl.apps.googleusercontent.com"
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A54321&response_type=code&scope=openid%20email%20profile"
      "&code_challenge=CH_al-lenge&code_challenge_method=S256&state=ST&prompt=select_account";
  const GoogleEndpoints published;
  EXPECT_EQ(GoogleSignIn::authorizationURL(published, *client, 54321, "CH_al-lenge", "ST", std::nullopt), base);
  EXPECT_EQ(GoogleSignIn::authorizationURL(published, *client, 54321, "CH_al-lenge", "ST", ""), base);
  EXPECT_EQ(GoogleSignIn::authorizationURL(published, *client, 54321, "CH_al-lenge", "ST", "ada+work @example.com"),
            base + "&login_hint=ada%2Bwork%20%40example.com");
}

TEST(GoogleSignInRequest, MakesFreshSecrets) {
  const auto a = GoogleSignIn::pkce();
  const auto b = GoogleSignIn::pkce();
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_EQ(a.verifier.size(), 64u);
  EXPECT_EQ(a.challenge.size(), 43u);
  // RFC 7636, appendix B.
  EXPECT_EQ(Base64URL::encode(Crypto::sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(GoogleSignIn::randomText(18).size(), 24u);
  for (const auto& text : {a.verifier, a.challenge, GoogleSignIn::randomText(18)})
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
}

}  // namespace
