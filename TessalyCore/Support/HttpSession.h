#pragma once
// One HTTP request and its whole answer. The libcurl session
// (CurlHttpSession) carries the host's HTTPS calls; tests wrap it or fake it.

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "TessalyCore/Support/Executor.h"

namespace tessaly {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Duration timeout = std::chrono::seconds(60);  // for the whole exchange
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpFailure {
  enum class Kind { timeout, transport };
  Kind kind = Kind::transport;
  std::string detail;  // for diagnostics; never holds the request's headers
};

using HttpResult = std::variant<HttpResponse, HttpFailure>;

class HttpSession {
 public:
  virtual ~HttpSession() = default;
  // Sends the request and waits for the answer. Blocking: call it from the
  // global queue, never from the main queue. Safe from several threads.
  virtual HttpResult send(const HttpRequest& request) = 0;
};

}  // namespace tessaly
