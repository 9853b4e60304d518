#include "TessalyCore/Account/GoogleSignIn.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "TessalyCore/Account/AccountSession.h"
#include "TessalyCore/Support/Crypto.h"
#include "TessalyCore/Support/Log.h"
#include "TessalyCore/Support/UnicodeText.h"
#include "TessalyCore/Support/Url.h"

namespace tessaly {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  return Crypto::constantTimeEqual(reinterpret_cast<const uint8_t*>(a.data()), a.size(),
                                   reinterpret_cast<const uint8_t*>(b.data()), b.size());
}

json::Value objectOf(const std::string& body) {
  auto parsed = json::parse(body);
  if (parsed && parsed->is_object()) return std::move(*parsed);
  return json::Value::object();
}

std::optional<std::string> textMember(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void appendCall(Url& url, const std::string& call) {
  while (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
  url.path += "/" + call;
}

// A decimal number written as text ("3599", "3599.5"); nothing otherwise.
std::optional<double> decimalText(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || at != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

// ---- the redirect

std::optional<std::string> GoogleSignIn::requestTarget(std::string_view bytes) {
  const size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    if (bytes.size() <= maxHeadBytes) return std::nullopt;
    return std::string();
  }
  const std::string_view head = bytes.substr(0, headEnd);
  if (!UnicodeText::isValidUTF8(head)) return std::string();
  std::vector<std::string_view> words;
  for (auto word : split(head.substr(0, head.find("\r\n")), ' '))
    if (!word.empty()) words.push_back(word);
  if (words.size() < 2 || words[0] != "GET") return std::string();
  return std::string(words[1]);
}

std::optional<GoogleSignIn::Callback> GoogleSignIn::readCallback(std::string_view target, std::string_view state) {
  auto url = Url::parse("http://127.0.0.1" + std::string(target));
  if (!url || url->path != "/") return std::nullopt;
  // The first item of each name; an item without "=" has no value.
  std::map<std::string, std::optional<std::string>> items;
  if (url->query) {
    for (auto part : split(*url->query, '&')) {
      const size_t equals = part.find('=');
      auto name = Url::percentDecode(part.substr(0, equals), false);
      if (!name) return std::nullopt;
      std::optional<std::string> value;
      if (equals != std::string_view::npos) {
        value = Url::percentDecode(part.substr(equals + 1), false);
        if (!value) return std::nullopt;
      }
      items.emplace(*name, std::move(value));
    }
  }
  auto valueOf = [&](const char* name) -> std::optional<std::string> {
    auto it = items.find(name);
    return it == items.end() ? std::nullopt : it->second;
  };
  auto given = valueOf("state");
  if (!given || !constantTimeEqual(*given, state)) return std::nullopt;
  if (auto error = valueOf("error"); error && !error->empty()) return Callback::error(*error);
  if (auto code = valueOf("code"); code && !code->empty()) return Callback::code(*code);
  return std::nullopt;
}

// ---- secrets of one sign-in

std::string GoogleSignIn::randomText(size_t bytes) { return Base64URL::encode(Crypto::randomBytes(bytes)); }

GoogleSignIn::Pkce GoogleSignIn::pkce() {
  Pkce pair;
  pair.verifier = randomText(48);
  pair.challenge = Base64URL::encode(Crypto::sha256(pair.verifier));
  return pair;
}

// ---- the steps

std::string GoogleSignIn::authorizationURL(const GoogleEndpoints& endpoints, const GoogleDesktopClient& client,
                                           uint16_t port, std::string_view challenge, std::string_view state,
                                           const std::optional<std::string>& loginHint) {
  std::vector<std::pair<std::string, std::string>> items = {
      {"client_id", client.id()},
      {"redirect_uri", "http://127.0.0.1:" + std::to_string(port)},
      {"response_type", "code"},
      {"scope", "openid email profile"},
      {"code_challenge", std::string(challenge)},
      {"code_challenge_method", "S256"},
      {"state", std::string(state)},
      {"prompt", "select_account"},
  };
  if (loginHint && !loginHint->empty()) items.emplace_back("login_hint", *loginHint);
  // Every character but the unreserved ones is escaped, "+" and spaces included.
  std::string query;
  for (const auto& [name, value] : items) {
    if (!query.empty()) query += '&';
    query += Url::percentEncode(name) + "=" + Url::percentEncode(value);
  }
  const char joint = endpoints.authorization.find('?') == std::string::npos ? '?' : '&';
  return endpoints.authorization + joint + query;
}

void GoogleSignIn::exchange(const std::string& code, const std::string& verifier, const std::string& redirectURI,
                            const GoogleDesktopClient& client, const GoogleEndpoints& endpoints,
                            std::shared_ptr<HttpClient> http, Executor& executor, Exchanged done) {
  HttpRequest request;
  request.method = "POST";
  request.url = endpoints.token;
  request.timeout = std::chrono::seconds(30);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = formBody({{"code", code},
                           {"client_id", client.id()},
                           {"client_secret", client.secret()},
                           {"redirect_uri", redirectURI},
                           {"grant_type", "authorization_code"},
                           {"code_verifier", verifier}});
  http->send(std::move(request), executor, [done = std::move(done)](HttpResult result) {
    if (std::holds_alternative<HttpError>(result))
      return done(unexpected(Failure::message("Google could not be reached. Check the connection.")));
    const auto& response = std::get<HttpResponse>(result);
    const json::Value reply = objectOf(response.body);
    auto idToken = textMember(reply, "id_token");
    if (response.status == 200 && idToken) return done(GoogleTokens{*idToken, textMember(reply, "access_token")});
    std::string detail = textMember(reply, "error_description")
                             .value_or(textMember(reply, "error").value_or("HTTP " + std::to_string(response.status)));
    done(unexpected(Failure::message("Google did not accept the sign-in (" + detail + ").")));
  });
}

void GoogleSignIn::firebaseSignIn(const std::string& idToken, const std::optional<std::string>& accessToken,
                                  const std::string& apiKey, const Url& authBase, const std::string& providerId,
                                  std::shared_ptr<HttpClient> http, Executor& executor, SignedInReply done) {
  Url url = authBase;
  appendCall(url, "v1/accounts:signInWithIdp");
  url.setQueryItems({{"key", apiKey}});
  url.fragment.reset();
  auto attempt = [url = url.text(), http, &executor](const std::string& postBody,
                                                      std::function<void(std::optional<std::pair<int, json::Value>>)> then) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.timeout = std::chrono::seconds(30);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json::dump(json::Value{{"postBody", postBody},
                                          {"requestUri", "http://localhost"},
                                          {"returnSecureToken", true},
                                          {"returnIdpCredential", true}});
    http->send(std::move(request), executor, [then = std::move(then)](HttpResult result) {
      if (std::holds_alternative<HttpError>(result)) return then(std::nullopt);
      const auto& response = std::get<HttpResponse>(result);
      then(std::make_pair(response.status, objectOf(response.body)));
    });
  };
  auto good = [](const std::pair<int, json::Value>& reply) {
    return reply.first == 200 && textMember(reply.second, "idToken") && textMember(reply.second, "refreshToken");
  };
  auto finish = [good, done](const std::pair<int, json::Value>& reply) {
    if (good(reply)) {
      auto verified = reply.second.find("emailVerified");
      if (verified != reply.second.end() && verified->is_boolean() && verified->get<bool>()) return done(reply.second);
      return done(unexpected(
          Failure::message("That Google account has no confirmed email address, so Pellora cannot use it.")));
    }
    std::string reason = "no answer";
    auto error = reply.second.find("error");
    if (error != reply.second.end() && error->is_object())
      if (auto message = textMember(*error, "message")) reason = *message;
    done(unexpected(Failure::message("Pellora could not sign in with that Google account (" + reason + ").")));
  };
  const char* unreachable = "Pellora could not be reached. Check the connection.";
  const std::string provider = "&providerId=" + formBody({{"", providerId}}).substr(1);
  attempt("id_token=" + formBody({{"", idToken}}).substr(1) + provider,
          [attempt, good, finish, done, accessToken, provider, unreachable](auto first) {
            if (!first) return done(unexpected(Failure::message(unreachable)));
            if (good(*first) || !accessToken) return finish(*first);
            attempt("access_token=" + formBody({{"", *accessToken}}).substr(1) + provider,
                    [finish, done, unreachable](auto second) {
                      if (!second) return done(unexpected(Failure::message(unreachable)));
                      finish(*second);
                    });
          });
}

std::string GoogleSignIn::userJSON(const json::Value& reply, const std::string& apiKey, double now,
                                   const std::string& providerId) {
  const json::Value empty = json::Value::object();
  const json::Value& r = reply.is_object() ? reply : empty;

  std::string googleId;
  if (auto raw = textMember(r, "rawUserInfo")) {
    auto info = json::parse(*raw);
    if (info && info->is_object()) {
      if (auto sub = textMember(*info, "sub")) googleId = *sub;
      else if (auto id = textMember(*info, "id")) googleId = *id;
    }
  }
  if (googleId.empty()) {
    if (auto federated = textMember(r, "federatedId")) {
      for (auto piece : split(*federated, '/'))
        if (!piece.empty()) googleId = std::string(piece);
    }
  }
  const std::string email = textMember(r, "email").value_or("");
  double lifetime = 3600;
  if (auto it = r.find("expiresIn"); it != r.end()) {
    if (it->is_string()) {
      if (auto value = decimalText(it->get<std::string>())) lifetime = *value;
    } else if (it->is_number()) {
      lifetime = it->get<double>();
    }
  }
  bool verified = false;
  if (auto it = r.find("emailVerified"); it != r.end() && it->is_boolean()) verified = it->get<bool>();

  json::Value provider{{"providerId", providerId}, {"uid", googleId.empty() ? email : googleId}, {"email", email}};
  json::Value record{{"uid", textMember(r, "localId").value_or("")},
                     {"email", email},
                     {"emailVerified", verified},
                     {"isAnonymous", false},
                     {"apiKey", apiKey},
                     {"appName", AccountSession::appName}};
  if (auto name = textMember(r, "displayName"); name && !name->empty()) {
    record["displayName"] = *name;
    provider["displayName"] = *name;
  }
  if (auto photo = textMember(r, "photoUrl"); photo && !photo->empty()) {
    record["photoURL"] = *photo;
    provider["photoURL"] = *photo;
  }
  record["providerData"] = json::Value::array({provider});
  record["stsTokenManager"] = json::Value{{"refreshToken", textMember(r, "refreshToken").value_or("")},
                                          {"accessToken", textMember(r, "idToken").value_or("")},
                                          {"expirationTime", now + lifetime * 1000}};
  // `now` is a finite time inside the 64-bit range; anything else is held to it.
  double whole = std::trunc(now);
  if (!std::isfinite(whole)) whole = 0;
  whole = std::clamp(whole, -9223372036854775808.0, 9223372036854774784.0);
  const std::string created = std::to_string(static_cast<int64_t>(whole));
  record["createdAt"] = created;
  record["lastLoginAt"] = created;
  try {
    return json::dump(record);
  } catch (const std::exception&) {
    return "{}";
  }
}

std::optional<std::string> GoogleSignIn::emailKey(std::string_view email) {
  if (email.empty()) return std::nullopt;
  std::string key;
  key.reserve(email.size());
  for (char c : email) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '#' || c == '$' || c == '[' || c == ']' || byte < 0x20 || byte == 0x7F) return std::nullopt;
    key += c == '.' ? ',' : c;
  }
  return key;
}

void GoogleSignIn::linkAsUser(const FirebaseConfig& config, const std::string& idToken, const std::string& deviceId,
                              const std::string& token, const std::string& email, std::shared_ptr<HttpClient> http,
                              Executor& executor, Linked done) {
  auto key = emailKey(email);
  if (!key) {
    executor.post([done = std::move(done)] {
      done(unexpected(Failure::message(
          "This Google account's e-mail address cannot name a list of computers, so this computer cannot be linked.")));
    });
    return;
  }
  HttpRequest request;
  request.method = "PUT";
  request.url = config.databaseRequestURL("links/" + deviceId, idToken);
  request.timeout = std::chrono::seconds(20);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::dump(json::Value{{"at", {{".sv", "timestamp"}}}, {"email", email}, {"token", token}});
  HttpRequest listed = request;
  listed.url = config.databaseRequestURL("userLinks/" + *key + "/" + deviceId, idToken);
  listed.body = "true";
  http->send(std::move(request), executor,
             [http, &executor, listed = std::move(listed), done = std::move(done)](HttpResult result) mutable {
               if (std::holds_alternative<HttpError>(result))
                 return done(unexpected(Failure::message("Could not link this computer. Check the connection.")));
               const int status = std::get<HttpResponse>(result).status;
               if (status == 401 || status == 403)
                 return done(unexpected(Failure::message(
                     "The database refused the link: only a Google account that may use Pellora can link a computer.")));
               if (status != 200)
                 return done(unexpected(
                     Failure::message("Could not link this computer (HTTP " + std::to_string(status) + ").")));
               http->send(std::move(listed), executor, [done = std::move(done)](HttpResult second) {
                 // The link stands without the account's list entry.
                 // Never with the request's URL: it names the account and carries the token.
                 if (std::holds_alternative<HttpError>(second))
                   Log::warn("Account link: the account's list of computers was not updated (no answer)");
                 else if (int code = std::get<HttpResponse>(second).status; code != 200)
                   Log::warn("Account link: the account's list of computers was not updated (HTTP " +
                             std::to_string(code) + ")");
                 done({});
               });
             });
}

// ---- texts and the page

std::string GoogleSignIn::formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += '&';
    out += fields[i].first + "=";
    const std::string& value = fields[i].second;
    if (!UnicodeText::isValidUTF8(value)) continue;
    for (char32_t scalar : UnicodeText::scalars(value)) {
      const std::string bytes = UnicodeText::utf8(std::u32string(1, scalar));
      const bool ascii = scalar < 0x80;
      const bool kept = ascii ? (std::isalnum(static_cast<int>(scalar)) || scalar == '-' || scalar == '.' ||
                                 scalar == '_' || scalar == '~')
                              : UnicodeText::isLetterOrNumber(bytes);
      if (kept) {
        out += bytes;
        continue;
      }
      for (unsigned char byte : bytes) {
        out += '%';
        out += hex[byte >> 4];
        out += hex[byte & 15];
      }
    }
  }
  return out;
}

std::string GoogleSignIn::explainGoogleError(std::string_view error) {
  if (error == "access_denied") return "Google sign-in was cancelled.";
  return "Google did not sign you in (" + std::string(error) + ").";
}

std::string GoogleSignIn::escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string GoogleSignIn::resultPage(bool ok, std::string_view text) {
  const std::string mark = ok ? "#2f9e5b" : "#c2410c";
  const std::string glyph = ok ? "&#10003;" : "!";
  const std::string heading = ok ? "You are signed in to Pellora" : "Not signed in";
  std::string page =
      "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>Pellora</title>\n";
  page += "<style>:root{color-scheme:light dark;--bg:#f4f5f9;--card:#fff;--ink:#14161f;--soft:#5d6273;--mark:" + mark +
          "}\n";
  page += "@media (prefers-color-scheme:dark){:root{--bg:#0f1117;--card:#181b24;--ink:#eef0f6;--soft:#a3a8b8}}\n";
  page +=
      "body{margin:0;min-height:100vh;display:grid;place-items:center;background:var(--bg);color:var(--ink);"
      "font:16px/1.5 -apple-system,system-ui,\"Segoe UI\",sans-serif}\n";
  page +=
      "main{background:var(--card);border-radius:20px;padding:36px 40px;max-width:420px;margin:16px;"
      "box-shadow:0 10px 40px rgba(0,0,0,.12);text-align:center}\n";
  page +=
      ".mark{width:52px;height:52px;border-radius:50%;margin:0 auto 14px;display:grid;place-items:center;"
      "background:var(--mark);color:#fff;font-size:28px;font-weight:700}\n";
  page += "h1{font-size:21px;margin:0 0 8px}p{margin:0;color:var(--soft)}</style>\n";
  page += "<main><div class=\"mark\">" + glyph + "</div><h1>" + heading + "</h1><p>" + escapeHTML(text) +
          "</p></main></html>";
  return page;
}

}  // namespace tessaly
