#pragma once
// The steps of a Google sign-in for an installed application and what
// follows it: the browser's redirect read from its request, the code
// exchanged for Google's tokens, the sign-in to the accounts service with
// them, the user record the web page keeps, the account link records written
// as that user, and the texts and page the browser shows. GoogleSignInFlow
// runs them in order.
//
// The steps keep no state: each request is sent once through the given
// HttpClient and its completion runs on the given executor. Codes,
// verifiers, states and tokens never reach a log line; neither does a
// database URL (it carries the ID token).

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TessalyCore/Account/GoogleEndpoints.h"
#include "TessalyCore/Platform/HttpClient.h"
#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Signal/FirebaseConfig.h"
#include "TessalyCore/Signal/GoogleDesktopClient.h"
#include "TessalyCore/Support/Expected.h"
#include "TessalyCore/Support/Url.h"

namespace tessaly {

struct GoogleSignIn {
  // The signed-in account.
  struct SignedIn {
    std::string session;  // the user record of userJSON()
    std::string idToken;  // the accounts service's ID token
    std::string email;
    bool operator==(const SignedIn&) const = default;
  };

  // Why a sign-in or a link did not happen: a user-facing text, or the
  // flow's end without a result (stop() or the time-out).
  struct Failure {
    enum class Kind { message, cancelled };
    Kind kind = Kind::message;
    std::string text;

    static Failure message(std::string text) { return {Kind::message, std::move(text)}; }
    static Failure cancelled() { return {Kind::cancelled, {}}; }
    bool isCancelled() const { return kind == Kind::cancelled; }
    // The text of a message; "cancelled" for the end without a result.
    std::string description() const { return kind == Kind::cancelled ? "cancelled" : text; }
    bool operator==(const Failure&) const = default;
  };

  template <class T>
  using Outcome = Expected<T, Failure>;

  // What a valid redirect carried.
  struct Callback {
    enum class Kind { code, error };
    Kind kind;
    std::string value;
    static Callback code(std::string value) { return {Kind::code, std::move(value)}; }
    static Callback error(std::string value) { return {Kind::error, std::move(value)}; }
    bool operator==(const Callback&) const = default;
  };

  struct Pkce {
    std::string verifier;   // 64 URL-safe characters
    std::string challenge;  // URL-safe Base64 of the verifier's SHA-256, 43 characters
  };

  struct GoogleTokens {
    std::string idToken;
    std::optional<std::string> accessToken;
  };

  // The standard life of a sign-in flow.
  static constexpr Duration timeout = std::chrono::seconds(300);
  // The longest request head the redirect listener reads.
  static constexpr size_t maxHeadBytes = 16384;

  // ---- the redirect

  // The target of a GET request from its head: nothing while no blank line
  // has come and at most maxHeadBytes are in; "" for a head past that, one
  // that is not UTF-8, or another method ("GET" only, case-sensitive).
  static std::optional<std::string> requestTarget(std::string_view bytes);
  // The code or error of a redirect to "/" whose "state" is `state`;
  // nothing for any other target. An error wins over a code.
  static std::optional<Callback> readCallback(std::string_view target, std::string_view state);

  // ---- secrets of one sign-in

  // `bytes` from the secure generator in URL-safe Base64 without padding.
  static std::string randomText(size_t bytes);
  static Pkce pkce();

  // ---- the steps

  // The authorization URL the browser opens.
  static std::string authorizationURL(const GoogleEndpoints& endpoints, const GoogleDesktopClient& client,
                                      uint16_t port, std::string_view challenge, std::string_view state,
                                      const std::optional<std::string>& loginHint);

  using Exchanged = std::function<void(Outcome<GoogleTokens>)>;
  static void exchange(const std::string& code, const std::string& verifier, const std::string& redirectURI,
                       const GoogleDesktopClient& client, const GoogleEndpoints& endpoints,
                       std::shared_ptr<HttpClient> http, Executor& executor, Exchanged done);

  // The accounts service's reply to a good sign-in (a JSON object).
  using SignedInReply = std::function<void(Outcome<json::Value>)>;
  static void firebaseSignIn(const std::string& idToken, const std::optional<std::string>& accessToken,
                             const std::string& apiKey, const Url& authBase, const std::string& providerId,
                             std::shared_ptr<HttpClient> http, Executor& executor, SignedInReply done);

  // The user record of the reply (compact JSON, members sorted); `now` in
  // milliseconds since 1970.
  static std::string userJSON(const json::Value& reply, const std::string& apiKey, double now,
                              const std::string& providerId = GoogleEndpoints::publishedProviderId);

  // Writes "links/<deviceId>" and then "userLinks/<email key>/<deviceId>" as
  // the signed-in user. An e-mail that cannot be a database key (see
  // emailKey) fails at once, before any request.
  using Linked = std::function<void(Outcome<void>)>;
  static void linkAsUser(const FirebaseConfig& config, const std::string& idToken, const std::string& deviceId,
                         const std::string& token, const std::string& email, std::shared_ptr<HttpClient> http,
                         Executor& executor, Linked done);
  // The e-mail address with every "." as ","; nothing when the result
  // cannot be one database key ("/", "#", "$", "[", "]", control characters,
  // or empty).
  static std::optional<std::string> emailKey(std::string_view email);

  // ---- texts and the page

  // name=value pairs joined with "&", values percent-encoded outside
  // letters, digits and "-._~".
  static std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields);
  static std::string explainGoogleError(std::string_view error);
  static std::string resultPage(bool ok, std::string_view text);
  static std::string escapeHTML(std::string_view text);
};

}  // namespace tessaly
