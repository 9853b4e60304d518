#include "TessalyCore/Signal/FirebaseSignIn.h"

#include <variant>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

namespace {


struct Reply {
  int status = 0;
  std::optional<json::Value> object;  // the body when it is a JSON object
};

Reply readReply(const HttpResponse& response) {
  Reply reply{response.status, std::nullopt};
  auto value = json::parse(response.body);
  if (value && value->is_object()) reply.object = std::move(*value);
  return reply;
}

// The body's error.message when it is a text, else the default reason; an
// empty text says nothing, so it gets the default reason too.
std::string reasonOf(const Reply& reply) {
  if (reply.object) {
    auto error = reply.object->find("error");
    if (error != reply.object->end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string() && !message->get_ref<const std::string&>().empty())
        return message->get<std::string>();
    }
  }
  return FirebaseSignIn::defaultReason;
}

// The member `name`, or `fallback` when `name` is missing; a member that is
// there but not a text counts as missing without falling back.
std::optional<std::string> textMember(const Reply& reply, const char* name, const char* fallback) {
  if (!reply.object) return std::nullopt;
  auto it = reply.object->find(name);
  if (it == reply.object->end() && fallback) it = reply.object->find(fallback);
  if (it == reply.object->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool isRefusedForGood(const std::string& reason) {
  for (const char* prefix : {"EMAIL_NOT_FOUND", "INVALID_PASSWORD", "INVALID_LOGIN_CREDENTIALS", "USER_DISABLED"}) {
    if (reason.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Whether the token service refused the refresh token itself (the account is
// gone or unusable), as opposed to a failure worth retrying with the same
// account: a bad API key, a quota, an outage. The reason is the code, maybe
// followed by " : " and more words.
bool isRefusedRefresh(const std::string& reason) {
  for (std::string_view code :
       {"TOKEN_EXPIRED", "USER_DISABLED", "USER_NOT_FOUND", "INVALID_REFRESH_TOKEN", "INVALID_GRANT_TYPE"}) {
    if (reason.rfind(code, 0) != 0) continue;
    if (reason.size() == code.size() || reason[code.size()] == ' ' || reason[code.size()] == ':') return true;
  }
  return false;
}

// The path of a service base with the given call appended as "/v1/<call>",
// whatever slashes the base ends with.
void appendCall(Url& url, const std::string& call) {
  while (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
  url.path += "/v1/" + call;
}

HttpRequest jsonPost(std::string url, const json::Value& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::dump(body);
  request.timeout = std::chrono::seconds(60);
  return request;
}

}  // namespace

FirebaseSignIn::FirebaseSignIn(Executor& main, FirebaseConfig config, FirebaseMode mode, std::shared_ptr<HttpClient> http,
                               std::shared_ptr<SecretStoring> secrets)
    : main_(main), config_(std::move(config)), mode_(mode), http_(std::move(http)) {
  if (secrets) credentials_.emplace(std::move(secrets));
}

std::function<std::string()> FirebaseSignIn::idTokenReader() const {
  return [view = std::weak_ptr<View>(view_)] {
    auto v = view.lock();
    if (!v) return std::string();
    std::lock_guard lock(v->lock);
    return v->idToken;
  };
}

std::function<std::string()> FirebaseSignIn::uidReader() const {
  return [view = std::weak_ptr<View>(view_)] {
    auto v = view.lock();
    if (!v) return std::string();
    std::lock_guard lock(v->lock);
    return v->uid;
  };
}

void FirebaseSignIn::publish() {
  std::lock_guard lock(view_->lock);
  view_->idToken = idToken_;
  view_->uid = uid_;
}

std::string FirebaseSignIn::callURL(const std::string& call) const {
  Url url = config_.authBase;
  appendCall(url, call);
  url.setQueryItems({{"key", config_.apiKey}});
  url.fragment.reset();
  return url.text();
}

void FirebaseSignIn::run(FirebaseDone done) {
  request_.cancel();
  if (mode_ == FirebaseMode::mac && !config_.email.empty()) return passwordSignIn(std::move(done));
  // The stored account is read only while none is held: later cycles renew
  // the one in memory.
  if (refreshToken_.empty() && credentials_) {
    if (auto stored = credentials_->load(config_.databaseURL.text())) {
      refreshToken_ = stored->refreshToken;
      uid_ = stored->uid;
    }
  }
  anonymous(!refreshToken_.empty(), std::move(done));
}

void FirebaseSignIn::passwordSignIn(FirebaseDone done) {
  json::Value body = {{"email", config_.email}, {"password", config_.password}, {"returnSecureToken", true}};
  request_ = http_->send(
      jsonPost(callURL("accounts:signInWithPassword"), body), main_,
      [this, self = shared_from_this(), done](HttpResult result) {
        if (auto* error = std::get_if<HttpError>(&result)) return done(FirebaseFailure::transport(error->message));
        auto reply = readReply(std::get<HttpResponse>(result));
        if (reply.status == 200) {
          if (auto token = textMember(reply, "idToken", nullptr)) {
            idToken_ = *token;
            publish();
            return done(std::nullopt);
          }
        }
        auto reason = reasonOf(reply);
        if (reply.status == 400 && isRefusedForGood(reason))
          return done(FirebaseFailure::of(FirebaseError::credentialsRevoked(reason)));
        done(FirebaseFailure::of(FirebaseError::signIn(reason)));
      });
}

void FirebaseSignIn::anonymous(bool refreshing, FirebaseDone done) {
  HttpRequest request;
  if (refreshing) {
    request.method = "POST";
    request.url = config_.tokenURL();
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // The token is form-encoded: a "+", "&" or "=" in it must not change it.
    request.body = "grant_type=refresh_token&refresh_token=" + Url::percentEncode(refreshToken_);
    request.timeout = std::chrono::seconds(60);
  } else {
    request = jsonPost(callURL("accounts:signUp"), json::Value{{"returnSecureToken", true}});
  }
  request_ = http_->send(
      std::move(request), main_, [this, self = shared_from_this(), refreshing, done](HttpResult result) {
        if (auto* error = std::get_if<HttpError>(&result)) return done(FirebaseFailure::transport(error->message));
        auto reply = readReply(std::get<HttpResponse>(result));
        auto idToken = textMember(reply, "idToken", "id_token");
        auto refreshToken = textMember(reply, "refreshToken", "refresh_token");
        auto uid = textMember(reply, "localId", "user_id");
        if (reply.status == 200 && idToken && refreshToken && uid) {
          idToken_ = *idToken;
          refreshToken_ = *refreshToken;
          uid_ = *uid;
          publish();
          if (credentials_) credentials_->save({refreshToken_, uid_, config_.databaseURL.text()});
          return done(std::nullopt);
        }
        if (refreshing && reply.status == 400 && isRefusedRefresh(reasonOf(reply))) {
          // The account is gone for good: forget it and make a new one.
          refreshToken_.clear();
          uid_.clear();
          publish();
          if (credentials_) credentials_->clear();
          return anonymous(false, done);
        }
        done(FirebaseFailure::of(FirebaseError::signIn(reasonOf(reply))));
      });
}

}  // namespace tessaly
