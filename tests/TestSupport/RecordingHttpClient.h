#pragma once
// An HttpClient that passes every request on to another one and notes it
// at the moment it is made. A test in virtual time reads the notes right
// after moving the clock: whatever the code under test asked for by then is
// there, with no wait for the network.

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
    return inner_->send(std::move(request), executor, std::move(done));
  }
  TaskHandle stream(HttpRequest request, Executor& executor, HttpStreamHandler handler) override {
    note(request, true);
    return inner_->stream(std::move(request), executor, std::move(handler));
  }

  std::vector<Made> made() const {
    std::lock_guard lock(mutex_);
    return made_;
  }

 private:
  void note(const HttpRequest& request, bool stream) {
    std::lock_guard lock(mutex_);
    made_.push_back({request, stream});
  }

  std::shared_ptr<HttpClient> inner_;
  mutable std::mutex mutex_;
  std::vector<Made> made_;
};

}  // namespace tessaly::test
