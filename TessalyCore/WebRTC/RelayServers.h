#pragma once
// The TURN and STUN servers a new peer connection should use, fetched from
// the web service ("POST <base>/api/turn" with the user's bearer token),
// kept for an hour for the user they were fetched for, and not asked again
// for a minute after a failed request. Every answer is a Result with the
// servers to use (at worst the caller's fallback) and a reason word:
// "no-service", "no-sign-in", "cached", "recent-failure", "fetched",
// "no-relay", "status-<code>", "timeout" or "unreachable".
//
// Nothing here throws or logs; the caller notes the outcome.
//
// Threads: get() and warm() run on the given work queue (the global queue)
// and call their completion there; the request itself goes through the
// owner's HTTP client. cachedServers() and seedJSON() may be read from any
// thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Platform/HttpClient.h"
#include "TessalyCore/Protocol/IceServerConfig.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class RelayServers final : public std::enable_shared_from_this<RelayServers> {
 public:
  struct Result {
    std::vector<IceServerConfig> servers;
    bool relay = false;  // servers is a fetched list (fresh or cached) with a TURN server
    std::string reason;
    bool operator==(const Result&) const = default;
  };

  static constexpr const char* path = "/api/turn";
  static constexpr Duration timeout = std::chrono::seconds(4);
  static constexpr double keepSeconds = 3600;
  static constexpr double retrySeconds = 60;
  static constexpr double warmSeconds = 1800;

  // "https://" + domain, or nothing for an absent or empty domain or one with
  // any character besides ASCII letters, digits, "." and "-".
  static std::optional<std::string> base(const std::optional<std::string>& domain);

  // `base`: root URL of the web service (nothing: no service to ask);
  // `token` and `uid`: the current sign-in (empty: not signed in), callable
  // from any thread; `nowMs`: wall time in milliseconds.
  static std::shared_ptr<RelayServers> make(std::optional<std::string> base, std::function<std::string()> token,
                                            std::function<std::string()> uid, std::shared_ptr<HttpClient> session,
                                            Executor& work, std::function<double()> nowMs);

  // Answers from the cache unless `renew`, else asks the service (see the
  // reason words above). `done` runs once, on the work queue.
  void get(std::vector<IceServerConfig> fallback, bool renew, std::function<void(Result)> done);
  // Serves a cached list younger than half an hour; otherwise as get() with
  // renew.
  void warm(std::vector<IceServerConfig> fallback, std::function<void(Result)> done);

  // The cached list while it is valid for the current user (younger than an hour).
  std::optional<std::vector<IceServerConfig>> cachedServers() const;
  // {"at":<fetch time in whole ms>,"servers":[...]} of the valid cached list.
  std::optional<std::string> seedJSON() const;

  // Keeps the stun:, turn: and turns: URLs that have something after the
  // colon and no white space; drops servers left without URLs; keeps the
  // user name and credential only as a non-empty pair.
  static std::vector<IceServerConfig> usable(const std::vector<IceServerConfig>& servers);
  // Whether any URL begins with "turn:" or "turns:".
  static bool hasRelay(const std::vector<IceServerConfig>& servers);

  struct Token {};
  RelayServers(Token, std::optional<std::string> base, std::function<std::string()> token,
               std::function<std::string()> uid, std::shared_ptr<HttpClient> session, Executor& work,
               std::function<double()> nowMs);

 private:
  struct Cached {
    std::string uid;
    double atMs = 0;
    std::vector<IceServerConfig> servers;
  };

  void fetch(std::vector<IceServerConfig> fallback, bool renew, std::function<void(Result)> done);
  Result failed(const std::vector<IceServerConfig>& fallback, double startMs, std::string reason);
  Result answered(const std::vector<IceServerConfig>& fallback, double startMs, const std::string& uid,
                  const HttpResult& outcome);
  std::optional<Cached> validCache(double maxAgeSeconds) const;
  void store(const std::string& uid, double atMs, std::vector<IceServerConfig> servers);

  const std::optional<std::string> base_;
  const std::function<std::string()> token_;
  const std::function<std::string()> uid_;
  const std::shared_ptr<HttpClient> session_;
  Executor& work_;
  const std::function<double()> now_;

  mutable std::mutex lock_;  // guards the two below
  std::optional<Cached> cached_;
  std::optional<double> failedAtMs_;
};

}  // namespace tessaly
