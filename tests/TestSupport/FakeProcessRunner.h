#pragma once
// A process runner played by the test: records every request and answers
// with the output scripted for the tool (nothing: the tool failed).
// Thread-safe: the host runs tools on its global queue.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Platform/ProcessRunner.h"

namespace tessaly::test {

class FakeProcessRunner final : public ProcessRunner {
 public:
  std::optional<std::string> run(const Request& request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (responder_) return responder_(request);
    auto it = outputs_.find(request.tool);
    return it == outputs_.end() ? std::nullopt : it->second;
  }

  // What `tool` answers from now on; nothing: it fails.
  void script(const std::string& tool, std::optional<std::string> output) {
    std::lock_guard lock(mutex_);
    outputs_[tool] = std::move(output);
  }

  // Answers every request from now on, by tool and arguments.
  void respond(std::function<std::optional<std::string>(const Request&)> responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<std::string>> outputs_;
  std::function<std::optional<std::string>(const Request&)> responder_;
  std::vector<Request> requests_;
};

}  // namespace tessaly::test
