#pragma once
// HttpClient on libcurl: one worker thread drives every transfer through a
// curl multi handle and posts the results to each request's executor.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "TessalyCore/Platform/HttpClient.h"

namespace tessaly {

class HttpClientCurl final : public HttpClient {
 public:
  struct Options {
    // PEM file of the certificate authorities to trust instead of the
    // system's; empty means the system's.
    std::string caFile;
  };

  explicit HttpClientCurl(Options options = {});
  ~HttpClientCurl() override;  // cancels every transfer and joins the worker
  HttpClientCurl(const HttpClientCurl&) = delete;
  HttpClientCurl& operator=(const HttpClientCurl&) = delete;

  TaskHandle send(HttpRequest request, Executor& executor, std::function<void(HttpResult)> done) override;
  TaskHandle stream(HttpRequest request, Executor& executor, HttpStreamHandler handler) override;

  // Longest reply body of a plain request; a longer one fails the request.
  static constexpr size_t maxReplyBytes = 64u << 20;
  // Most redirects followed for one request.
  static constexpr int maxRedirects = 3;

 private:
  struct Transfer;
  struct Shared;
  TaskHandle submit(std::unique_ptr<Transfer> transfer);

  // Shared with the worker, which may outlive this object: dropping the
  // callbacks of a cancelled transfer can release the last owner of the
  // client on the worker thread itself.
  Options options_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);  // the worker returned
  std::thread worker_;
};

}  // namespace tessaly
