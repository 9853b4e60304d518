#include "TessalyCore/Account/AccountComputers.h"

#include <algorithm>
#include <map>

#include "TessalyCore/Account/GoogleSignIn.h"
#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Support/HttpDate.h"
#include "TessalyCore/Support/NameCollator.h"
#include "TessalyCore/Support/UnicodeText.h"
#include "TessalyCore/Support/Url.h"

namespace tessaly {

namespace {

using namespace std::chrono_literals;
using Failure = AccountComputers::Failure;

// One database read: the value (none when the body is no JSON) and the
// server's time from the reply's "Date" (none without a readable one).
struct Read {
  std::optional<json::Value> value;
  std::optional<double> serverTime;
};
using ReadDone = std::function<void(Expected<Read, Failure>)>;

void read(const FirebaseConfig& config, const std::string& path, const std::string& token,
          const std::shared_ptr<HttpClient>& http, Executor& executor, ReadDone done) {
  HttpRequest request;
  request.method = "GET";
  request.url = config.databaseRequestURL(path, token);
  request.timeout = 20s;
  http->send(std::move(request), executor, [http, done = std::move(done)](HttpResult result) {
    const auto* reply = std::get_if<HttpResponse>(&result);
    if (!reply) return done(unexpected(Failure::unreachable));
    if (reply->status == 401 || reply->status == 403) return done(unexpected(Failure::signInAgain));
    if (reply->status != 200) return done(unexpected(Failure::unreachable));
    Read out;
    if (auto date = reply->header("Date")) {
      if (auto parsed = HttpDate::parse(*date)) out.serverTime = parsed->ms();
    }
    out.value = json::parse(reply->body);
    done(std::move(out));
  });
}

// A device ID as the link list may hold it: 1 to 64 of A-Z a-z 0-9 _ -.
bool isDeviceId(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The per-computer reads of one list, gathered as they finish.
struct Gather {
  size_t remaining = 0;
  std::vector<AccountComputer> found;
  AccountComputers::Listed done;

  void finishOne(std::optional<AccountComputer> computer) {
    if (computer) found.push_back(std::move(*computer));
    if (--remaining == 0) done(AccountComputers::tidy(std::move(found)));
  }
};

void readComputer(const FirebaseConfig& config, const std::string& id, const std::string& token, double serverNow,
                  const std::shared_ptr<HttpClient>& http, Executor& executor, std::shared_ptr<Gather> gather) {
  read(config, "hosts/" + id + "/name", token, http, executor,
       [config, id, token, serverNow, http, &executor, gather](Expected<Read, Failure> name) {
         if (!name || !name->value || !name->value->is_string() || name->value->get<std::string>().empty())
           return gather->finishOne(std::nullopt);
         auto text = UnicodeText::prefix(name->value->get<std::string>(), AccountComputers::nameCharacters);
         read(config, "hosts/" + id + "/online", token, http, executor,
              [id, text, serverNow, gather](Expected<Read, Failure> online) {
                std::optional<double> heartbeat;
                if (online && online->value && online->value->is_number()) heartbeat = online->value->get<double>();
                gather->finishOne(AccountComputer{id, text, AccountComputers::isOnline(heartbeat, serverNow),
                                                  heartbeat.value_or(0)});
              });
       });
}

}  // namespace

void AccountComputers::list(const AccountSession& session, const FirebaseConfig& config,
                            std::shared_ptr<HttpClient> http, Executor& executor, std::function<double()> now,
                            Listed done) {
  const std::string email = session.email();
  // Such an address would read another path, or one the database refuses:
  // this sign-in cannot be used.
  if (!isUsableKey(email)) {
    return executor.post([done] { done(unexpected(Failure::signInAgain)); });
  }
  const double t0 = now();
  idToken(session, config, http, executor, t0,
          [config, email, http, &executor, now, done](Expected<std::string, Failure> token) {
            if (!token) return done(unexpected(token.error()));
            read(config, "userLinks/" + emailKey(email), *token, http, executor,
                 [config, token = *token, http, &executor, now, done](Expected<Read, Failure> links) {
                   if (!links) return done(unexpected(links.error()));
                   std::vector<std::string> ids;
                   if (links->value && links->value->is_object()) {
                     for (const auto& [key, value] : links->value->items()) {
                       if (isDeviceId(key)) ids.push_back(key);
                     }
                   }
                   if (ids.empty()) return done(std::vector<AccountComputer>{});
                   const double serverNow = links->serverTime ? *links->serverTime : now();
                   auto gather = std::make_shared<Gather>();
                   gather->remaining = ids.size();
                   gather->done = done;
                   for (const auto& id : ids) readComputer(config, id, token, serverNow, http, executor, gather);
                 });
          });
}

void AccountComputers::idToken(const AccountSession& session, const FirebaseConfig& config,
                               std::shared_ptr<HttpClient> http, Executor& executor, double now, Token done) {
  auto tokens = session.tokens();
  if (!tokens) return executor.post([done] { done(unexpected(Failure::signInAgain)); });
  if (!tokens->access.empty() && now < tokens->expires - tokenReuseMargin) {
    return executor.post([done, access = tokens->access] { done(access); });
  }
  HttpRequest request;
  request.method = "POST";
  request.url = config.tokenURL();
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = "grant_type=refresh_token&refresh_token=" + Url::percentEncode(tokens->refresh);
  request.timeout = 60s;
  http->send(std::move(request), executor, [http, done = std::move(done)](HttpResult result) {
    const auto* reply = std::get_if<HttpResponse>(&result);
    if (!reply) return done(unexpected(Failure::unreachable));
    if (reply->status >= 400 && reply->status <= 499) return done(unexpected(Failure::signInAgain));
    if (reply->status != 200) return done(unexpected(Failure::unreachable));
    auto body = json::parse(reply->body);
    if (!body || !body->is_object()) return done(unexpected(Failure::unreachable));
    // "id_token" (the token service's name) when it is there at all, else "idToken".
    auto member = body->find("id_token");
    if (member == body->end()) member = body->find("idToken");
    if (member == body->end() || !member->is_string()) return done(unexpected(Failure::unreachable));
    done(member->get<std::string>());
  });
}

bool AccountComputers::isOnline(std::optional<double> heartbeat, double serverNow) {
  return heartbeat && serverNow - *heartbeat < onlineWindow && *heartbeat <= serverNow + clockSkewAllowance;
}

std::string AccountComputers::emailKey(std::string_view email) {
  std::string key(email);
  std::replace(key.begin(), key.end(), '.', ',');
  return key;
}

bool AccountComputers::isUsableKey(std::string_view email) {
  // The rule the link's writer keeps to (GoogleSignIn::linkAsUser).
  return GoogleSignIn::emailKey(email).has_value();
}

std::vector<AccountComputer> AccountComputers::tidy(std::vector<AccountComputer> computers) {
  // Per name, the entry seen last (the earliest among equals), online or not.
  std::map<std::string, size_t> latest;
  for (size_t i = 0; i < computers.size(); ++i) {
    auto [at, fresh] = latest.emplace(computers[i].name, i);
    if (!fresh && computers[i].seen > computers[at->second].seen) at->second = i;
  }
  std::vector<AccountComputer> kept;
  for (size_t i = 0; i < computers.size(); ++i) {
    if (computers[i].online || latest[computers[i].name] == i) kept.push_back(std::move(computers[i]));
  }
  NameCollator collator;
  std::stable_sort(kept.begin(), kept.end(), [&](const AccountComputer& a, const AccountComputer& b) {
    if (a.online != b.online) return a.online;
    return collator.compare(a.name, b.name) < 0;
  });
  return kept;
}

}  // namespace tessaly
