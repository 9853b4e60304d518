#pragma once
// An HttpClient that answers from a script and records every request, for
// tests of replies a real server would not give.

#include <algorithm>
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

  // Streams get the reply's status, then its body in pieces of
  // `streamChunkBytes` (0: in one piece), each piece a task of its own.
  TaskHandle stream(HttpRequest request, Executor& executor, HttpStreamHandler handler) override {
    requests_.push_back(request);
    HttpResult result = next(request);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    if (auto* error = std::get_if<HttpError>(&result)) {
      executor.post([flag, handler, error = *error] {
        if (!flag->load() && handler.onEnd) handler.onEnd(error);
      });
      return TaskHandle(flag);
    }
    const auto& response = std::get<HttpResponse>(result);
    executor.post([flag, handler, status = response.status] {
      if (!flag->load() && handler.onResponse) handler.onResponse(status);
    });
    const size_t piece = streamChunkBytes ? streamChunkBytes : std::max<size_t>(response.body.size(), 1);
    for (size_t at = 0; at < response.body.size(); at += piece) {
      executor.post([flag, handler, chunk = response.body.substr(at, piece)] {
        if (!flag->load() && handler.onData) handler.onData(chunk);
      });
    }
    executor.post([flag, handler] {
      if (!flag->load() && handler.onEnd) handler.onEnd(std::nullopt);
    });
    return TaskHandle(flag);
  }

  size_t streamChunkBytes = 0;

  static HttpResult reply(int status, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    return HttpResponse{status, std::move(body), std::move(headers)};
  }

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
