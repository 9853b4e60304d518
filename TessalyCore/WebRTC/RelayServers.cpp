#include "TessalyCore/WebRTC/RelayServers.h"

#include <cmath>

#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

namespace {

// The service's answer; other members are ignored.
struct Answer {
  std::optional<std::vector<IceServerConfig>> iceServers;
  template <class V>
  void fields(V& v) {
    v("iceServers", iceServers);
  }
};

struct Seed {
  int64_t at = 0;
  std::vector<IceServerConfig> servers;
  template <class V>
  void fields(V& v) {
    v("at", at);
    v("servers", servers);
  }
};

bool hasWhiteSpace(const std::string& text) {
  for (char32_t c : UnicodeText::scalars(text))
    if (UnicodeText::isWhitespace(c)) return true;
  return false;
}

bool usableURL(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || colon + 1 >= url.size()) return false;
  const std::string scheme = url.substr(0, colon);
  if (scheme != "stun" && scheme != "turn" && scheme != "turns") return false;
  return !hasWhiteSpace(url);
}

}  // namespace

std::optional<std::string> RelayServers::base(const std::optional<std::string>& domain) {
  if (!domain || domain->empty()) return std::nullopt;
  for (unsigned char c : *domain) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return std::nullopt;
  }
  return "https://" + *domain;
}

std::shared_ptr<RelayServers> RelayServers::make(std::optional<std::string> base, std::function<std::string()> token,
                                                 std::function<std::string()> uid,
                                                 std::shared_ptr<HttpClient> session, Executor& work,
                                                 std::function<double()> nowMs) {
  return std::make_shared<RelayServers>(Token{}, std::move(base), std::move(token), std::move(uid),
                                        std::move(session), work, std::move(nowMs));
}

RelayServers::RelayServers(Token, std::optional<std::string> base, std::function<std::string()> token,
                           std::function<std::string()> uid, std::shared_ptr<HttpClient> session, Executor& work,
                           std::function<double()> nowMs)
    : base_(std::move(base)),
      token_(std::move(token)),
      uid_(std::move(uid)),
      session_(std::move(session)),
      work_(work),
      now_(std::move(nowMs)) {}

void RelayServers::get(std::vector<IceServerConfig> fallback, bool renew, std::function<void(Result)> done) {
  work_.post([self = shared_from_this(), fallback = std::move(fallback), renew, done = std::move(done)]() mutable {
    self->fetch(std::move(fallback), renew, std::move(done));
  });
}

void RelayServers::warm(std::vector<IceServerConfig> fallback, std::function<void(Result)> done) {
  work_.post([self = shared_from_this(), fallback = std::move(fallback), done = std::move(done)]() mutable {
    if (auto young = self->validCache(warmSeconds)) {
      done(Result{young->servers, true, "cached"});
      return;
    }
    self->fetch(std::move(fallback), true, std::move(done));
  });
}

std::optional<RelayServers::Cached> RelayServers::validCache(double maxAgeSeconds) const {
  // Read the user and the clock before the lock: they are the owner's
  // callbacks and must not run under it.
  const std::string uid = uid_();
  const double now = now_();
  std::lock_guard guard(lock_);
  if (!cached_ || cached_->uid != uid || !(now - cached_->atMs < maxAgeSeconds * 1000)) return std::nullopt;
  return cached_;
}

std::optional<std::vector<IceServerConfig>> RelayServers::cachedServers() const {
  auto c = validCache(keepSeconds);
  if (!c) return std::nullopt;
  return c->servers;
}

std::optional<std::string> RelayServers::seedJSON() const {
  auto c = validCache(keepSeconds);
  if (!c || !std::isfinite(c->atMs)) return std::nullopt;
  return json::encode(Seed{static_cast<int64_t>(std::trunc(c->atMs)), c->servers});
}

void RelayServers::store(const std::string& uid, double atMs, std::vector<IceServerConfig> servers) {
  std::lock_guard guard(lock_);
  cached_ = Cached{uid, atMs, std::move(servers)};
  failedAtMs_.reset();
}

void RelayServers::fetch(std::vector<IceServerConfig> fallback, bool renew, std::function<void(Result)> done) {
  const double start = now_();
  const std::string uid = uid_();
  const std::string token = token_();
  if (!base_) return done({fallback, false, "no-service"});
  if (uid.empty() || token.empty()) return done({fallback, false, "no-sign-in"});
  if (!renew) {
    if (auto list = cachedServers()) return done({*list, true, "cached"});
  }
  std::optional<double> failedAt;
  {
    std::lock_guard guard(lock_);
    failedAt = failedAtMs_;
  }
  if (failedAt && start - *failedAt < retrySeconds * 1000) {
    if (auto list = cachedServers()) return done({*list, true, "cached"});
    return done({fallback, false, "recent-failure"});
  }

  HttpRequest request;
  request.method = "POST";
  std::string root = *base_;
  while (root.ends_with('/')) root.pop_back();
  request.url = root + path;
  request.headers = {{"Authorization", "Bearer " + token}};
  request.timeout = timeout;
  session_->send(std::move(request), work_,
                 [self = shared_from_this(), fallback = std::move(fallback), start, uid,
                  done = std::move(done)](HttpResult outcome) {
                   done(self->answered(fallback, start, uid, outcome));
                 });
}

RelayServers::Result RelayServers::failed(const std::vector<IceServerConfig>& fallback, double startMs,
                                          std::string reason) {
  {
    std::lock_guard guard(lock_);
    failedAtMs_ = startMs;
  }
  if (auto list = cachedServers()) return {*list, true, "cached"};
  return {fallback, false, std::move(reason)};
}

RelayServers::Result RelayServers::answered(const std::vector<IceServerConfig>& fallback, double startMs,
                                            const std::string& uid, const HttpResult& outcome) {
  if (auto* error = std::get_if<HttpError>(&outcome)) {
    return failed(fallback, startMs, error->timedOut ? "timeout" : "unreachable");
  }
  const auto& response = std::get<HttpResponse>(outcome);
  if (response.status <= 0) return failed(fallback, startMs, "unreachable");  // not an HTTP answer
  if (response.status != 200) return failed(fallback, startMs, "status-" + std::to_string(response.status));

  std::vector<IceServerConfig> servers;
  if (auto answer = json::decode<Answer>(response.body); answer && answer->iceServers) servers = *answer->iceServers;
  servers = usable(servers);
  if (!hasRelay(servers)) return failed(fallback, startMs, "no-relay");
  store(uid, startMs, servers);
  return {servers, true, "fetched"};
}

std::vector<IceServerConfig> RelayServers::usable(const std::vector<IceServerConfig>& servers) {
  std::vector<IceServerConfig> out;
  for (const auto& s : servers) {
    IceServerConfig kept;
    for (const auto& url : s.urls) {
      if (usableURL(url)) kept.urls.push_back(url);
    }
    if (kept.urls.empty()) continue;
    if (s.username && s.credential && !s.username->empty() && !s.credential->empty()) {
      kept.username = s.username;
      kept.credential = s.credential;
    }
    out.push_back(std::move(kept));
  }
  return out;
}

bool RelayServers::hasRelay(const std::vector<IceServerConfig>& servers) {
  for (const auto& s : servers) {
    for (const auto& url : s.urls) {
      if (url.starts_with("turn:") || url.starts_with("turns:")) return true;
    }
  }
  return false;
}

}  // namespace tessaly
