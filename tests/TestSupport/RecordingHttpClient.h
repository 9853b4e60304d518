#pragma once
// An HttpClient that passes every request on to another one and notes it
// at the moment it is made. A test in virtual time reads the notes right
// after moving the clock: whatever the code under test asked for by then is
// there, with no wait for the network. It also counts the replies handed
// back, so a test can wait until the code under test has heard every one.

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "TessalyCore/Platform/HttpClient.h"

namespace tessaly::test {

class RecordingHttpClient final : public HttpClient {
 public:
  struct Made {
    HttpRequest request;
    bool stream = false;
  };

  explicit RecordingHttpClient(std::shared_ptr<HttpClient> inner) : inner_(std::move(inner)) {}

  TaskHandle send(HttpRequest request, Executor& executor, std::function<void(HttpResult)> done) override {
    note(request, false);
    return inner_->send(std::move(request), executor, [answered = answered_, done = std::move(done)](HttpResult r) {
      ++*answered;
      done(std::move(r));
    });
  }
  TaskHandle stream(HttpRequest request, Executor& executor, HttpStreamHandler handler) override {
    note(request, true);
    return inner_->stream(std::move(request), executor, std::move(handler));
  }

  std::vector<Made> made() const {
    std::lock_guard lock(mutex_);
    return made_;
  }

  // Whether every plain request made so far has been answered to its caller.
  bool allAnswered() const {
    std::lock_guard lock(mutex_);
    size_t sent = 0;
    for (const auto& m : made_) sent += m.stream ? 0 : 1;
    return *answered_ == sent;
  }

 private:
  void note(const HttpRequest& request, bool stream) {
    std::lock_guard lock(mutex_);
    made_.push_back({request, stream});
  }

  std::shared_ptr<HttpClient> inner_;
  mutable std::mutex mutex_;
  std::vector<Made> made_;
  std::shared_ptr<std::atomic<size_t>> answered_ = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace tessaly::test
