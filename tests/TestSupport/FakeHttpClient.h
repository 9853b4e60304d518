#pragma once
// An HttpClient that answers from a script and records every request, for
// tests of replies a real server would not give.

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "TessalyCore/Platform/HttpClient.h"

namespace tessaly::test {

class FakeHttpClient final : public HttpClient {
 public:
  // Answers a request; called on the caller's thread when the request is made.
  using Responder = std::function<HttpResult(const HttpRequest&)>;

  // Replies for the next requests, in order; once they are used up the
  // fallback answers (404 by default).
  void queue(HttpResult reply) { script_.push_back([reply](const HttpRequest&) { return reply; }); }
  void queue(Responder responder) { script_.push_back(std::move(responder)); }
  void setFallback(Responder responder) { fallback_ = std::move(responder); }

  const std::vector<HttpRequest>& requests() const { return requests_; }

  TaskHandle send(HttpRequest request, Executor& executor, std::function<void(HttpResult)> done) override {
    requests_.push_back(request);
    HttpResult result = next(request);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    executor.post([flag, done = std::move(done), result] {
      if (!flag->load()) done(result);
    });
    return TaskHandle(flag);
  }

  // Streams get the reply's status and body in one piece.
  TaskHandle stream(HttpRequest request, Executor& executor, HttpStreamHandler handler) override {
    requests_.push_back(request);
    HttpResult result = next(request);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    executor.post([flag, handler, result] {
      if (flag->load()) return;
      if (auto* error = std::get_if<HttpError>(&result)) {
        if (handler.onEnd) handler.onEnd(*error);
        return;
      }
      const auto& response = std::get<HttpResponse>(result);
      if (handler.onResponse) handler.onResponse(response.status);
      if (flag->load()) return;
      if (handler.onData && !response.body.empty()) handler.onData(response.body);
      if (flag->load()) return;
      if (handler.onEnd) handler.onEnd(std::nullopt);
    });
    return TaskHandle(flag);
  }

  static HttpResult reply(int status, std::string body) { return HttpResponse{status, std::move(body)}; }

 private:
  HttpResult next(const HttpRequest& request) {
    if (!script_.empty()) {
      auto responder = std::move(script_.front());
      script_.pop_front();
      return responder(request);
    }
    if (fallback_) return fallback_(request);
    return HttpResponse{404, ""};
  }

  std::deque<Responder> script_;
  Responder fallback_;
  std::vector<HttpRequest> requests_;
};

}  // namespace tessaly::test
