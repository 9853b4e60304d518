#pragma once
// HTTP requests for the signalling client and the web-service calls.
//
// Every completion runs on the executor named with the request, never inline
// and never after the request's handle was cancelled on that executor: a
// cancelled request is simply forgotten (no callback at all).
//
// Transport error texts never carry a request URL's query (where tokens
// travel); callers may log them.
//
// Redirects with status 307 or 308 are followed, streams included, at most
// three hops: to https anywhere, to http only on this machine (127.0.0.1,
// localhost, [::1]); anything else fails the request. The method, body and
// headers go along (credential headers only to the same origin), and a
// location without a query keeps the request's query. Other statuses, 301
// to 303 among them, are answered as they come. A request may keep its
// redirects on its own origin (`sameOriginRedirects`): one that leads
// elsewhere then fails the request.

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "TessalyCore/Support/Executor.h"

namespace tessaly {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Plain requests: the longest time the whole exchange may take. Streams:
  // the longest silence (no byte received) before the stream fails.
  Duration timeout = std::chrono::seconds(60);
  // Streams only: the longest life of the stream; zero means no limit.
  Duration lifetime = Duration::zero();
  // Follow only redirects to the same scheme, host and port.
  bool sameOriginRedirects = false;
};

struct HttpResponse {
  HttpResponse(int status = 0, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {})
      : status(status), body(std::move(body)), headers(std::move(headers)) {}

  int status = 0;
  std::string body;
  // The reply's header fields in the order they came, names as sent, values
  // without the white space around them. A redirect that was followed
  // leaves only the final reply's.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first field of that name, in any case.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
      if (field.size() == name.size() &&
          std::equal(field.begin(), field.end(), name.begin(), [](char a, char b) {
            auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            return lower(a) == lower(b);
          }))
        return value;
    }
    return std::nullopt;
  }
};

// A failure of the transport (no connection, time-out, broken reply).
struct HttpError {
  std::string message;
  bool timedOut = false;  // the request's time-out ran out
};

using HttpResult = std::variant<HttpResponse, HttpError>;

// What a streaming request reports, in this order: onResponse once the
// status line and headers are in, onData for each piece of the body, onEnd
// once (nothing when the body ended normally, else the transport error).
// A failure before any reply reports only onEnd.
struct HttpStreamHandler {
  std::function<void(int status)> onResponse;
  std::function<void(std::string_view chunk)> onData;
  std::function<void(std::optional<HttpError>)> onEnd;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends one request and reads the whole reply. `done` runs once on
  // `executor`. Callable from any thread.
  virtual TaskHandle send(HttpRequest request, Executor& executor, std::function<void(HttpResult)> done) = 0;

  // Sends one request and hands the reply's body over as it arrives.
  virtual TaskHandle stream(HttpRequest request, Executor& executor, HttpStreamHandler handler) = 0;
};

// The system's HTTP client (libcurl on Linux). Its destruction cancels
// every request still under way.
std::shared_ptr<HttpClient> makeSystemHttpClient();

}  // namespace tessaly
