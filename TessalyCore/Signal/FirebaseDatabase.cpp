#include "TessalyCore/Signal/FirebaseDatabase.h"

#include <algorithm>
#include <variant>

#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

namespace {

// The first 200 bytes of a reply as UTF-8 text, or the empty text.
std::string replyPrefix(const std::string& body) {
  std::string prefix = body.substr(0, std::min<size_t>(200, body.size()));
  return UnicodeText::isValidUTF8(prefix) ? prefix : std::string();
}

}  // namespace

FirebaseDatabase::FirebaseDatabase(Executor& main, FirebaseConfig config, std::shared_ptr<HttpClient> http, Token token)
    : main_(main), config_(std::move(config)), http_(std::move(http)), token_(std::move(token)) {}

std::string FirebaseDatabase::url(std::string_view path) const { return config_.databaseRequestURL(path, token_()); }

TaskHandle FirebaseDatabase::call(const std::string& method, std::string_view path, std::optional<json::Value> body,
                                  Reply done) {
  HttpRequest request;
  request.method = method;
  request.url = url(path);
  request.timeout = std::chrono::seconds(60);
  if (body) {
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json::dump(*body);
  }
  return http_->send(std::move(request), main_,
                     [self = shared_from_this(), done = std::move(done)](HttpResult result) {
                       if (auto* error = std::get_if<HttpError>(&result))
                         return done(FirebaseFailure::transport(error->message), std::nullopt);
                       const auto& response = std::get<HttpResponse>(result);
                       if (response.status < 100) return done(FirebaseFailure::of(FirebaseError::badResponse()), std::nullopt);
                       if (response.status < 200 || response.status > 299)
                         return done(FirebaseFailure::of(FirebaseError::http(response.status, replyPrefix(response.body))),
                                     std::nullopt);
                       if (response.body.empty()) return done(std::nullopt, std::nullopt);
                       done(std::nullopt, json::parse(response.body));  // a body that is not JSON answers nothing
                     });
}

TaskHandle FirebaseDatabase::list(std::string_view path, Listing done) {
  HttpRequest request;
  request.url = config_.databaseRequestURL(path, token_(), {{"shallow", "true"}});
  request.timeout = std::chrono::seconds(60);
  return http_->send(std::move(request), main_, [self = shared_from_this(), done = std::move(done)](HttpResult result) {
    if (auto* error = std::get_if<HttpError>(&result)) return done(FirebaseFailure::transport(error->message), {});
    std::vector<std::string> keys;
    auto body = json::parse(std::get<HttpResponse>(result).body);
    if (body && body->is_object())
      for (const auto& item : body->items()) keys.push_back(item.key());
    done(std::nullopt, std::move(keys));
  });
}

WriteChain::Work FirebaseDatabase::chained(std::string method, std::string path, std::optional<json::Value> body) {
  return [self = shared_from_this(), method = std::move(method), path = std::move(path),
          body = std::move(body)](FirebaseDone done) {
    self->call(method, path, body, [done](std::optional<FirebaseFailure> failure, std::optional<json::Value>) {
      done(std::move(failure));
    });
  };
}

}  // namespace tessaly
