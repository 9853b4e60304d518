#pragma once
// The database's REST calls: one HTTP request per call on the database URL
// of a path, with the current ID token as the "auth" query item. Every call
// of the Firebase channel goes through here, chained or not.
//
// A reply with a status outside 200 to 299 fails with FirebaseError::http
// (the status and the body's first 200 bytes when they are UTF-8), a reply
// that is not HTTP with badResponse, a transport failure with its text. A
// successful reply answers its body as JSON: nothing when it is empty or not
// JSON. The URL never reaches a log line or an error text.
//
// Main queue only; replies come on it. Build it with std::make_shared: a call
// under way keeps it alive.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessalyCore/Platform/HttpClient.h"
#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Signal/FirebaseConfig.h"
#include "TessalyCore/Signal/FirebaseFailure.h"
#include "TessalyCore/Signal/WriteChain.h"

namespace tessaly {

class FirebaseDatabase : public std::enable_shared_from_this<FirebaseDatabase> {
 public:
  using Reply = std::function<void(std::optional<FirebaseFailure>, std::optional<json::Value>)>;
  // The current ID token ("" before any sign-in).
  using Token = std::function<std::string()>;

  FirebaseDatabase(Executor& main, FirebaseConfig config, std::shared_ptr<HttpClient> http, Token token);

  // One call ("GET", "PUT", "POST", "PATCH", "DELETE"); a body is sent as
  // JSON (a bare value allowed). `done` runs once on the main queue, unless
  // the returned handle was cancelled first.
  TaskHandle call(const std::string& method, std::string_view path, std::optional<json::Value> body, Reply done);
  // The keys of the object at `path` (a shallow GET: query items "ns",
  // "auth", "shallow"). The status is not looked at: a reply whose body is
  // not a JSON object lists nothing. Only a transport failure fails.
  using Listing = std::function<void(std::optional<FirebaseFailure>, std::vector<std::string> keys)>;
  TaskHandle list(std::string_view path, Listing done);
  // The same call as a step of a write chain; its answer is not read.
  WriteChain::Work chained(std::string method, std::string path, std::optional<json::Value> body = std::nullopt);

  // The request URL of a path with the current token. Never log it.
  std::string url(std::string_view path) const;
  // The current ID token ("" before any sign-in).
  std::string token() const { return token_(); }

  Executor& main() const { return main_; }

 private:
  Executor& main_;
  const FirebaseConfig config_;
  std::shared_ptr<HttpClient> http_;
  Token token_;
};

}  // namespace tessaly
