#pragma once
// HttpClient on libcurl: one worker thread drives every transfer through a
// curl multi handle and posts the results to each request's executor.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "TessalyCore/Platform/HttpClient.h"

namespace tessaly {

class HttpClientCurl final : public HttpClient {
 public:
  HttpClientCurl();
  ~HttpClientCurl() override;  // cancels every transfer and joins the worker
  HttpClientCurl(const HttpClientCurl&) = delete;
  HttpClientCurl& operator=(const HttpClientCurl&) = delete;

  TaskHandle send(HttpRequest request, Executor& executor, std::function<void(HttpResult)> done) override;
  TaskHandle stream(HttpRequest request, Executor& executor, HttpStreamHandler handler) override;

  // Longest reply body of a plain request; a longer one fails the request.
  static constexpr size_t maxReplyBytes = 64u << 20;

 private:
  struct Transfer;
  struct Multi;
  TaskHandle submit(std::unique_ptr<Transfer> transfer);
  void run();

  std::unique_ptr<Multi> multi_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace tessaly
