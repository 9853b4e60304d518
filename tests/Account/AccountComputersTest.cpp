// The account's computers over scripted HTTP replies: tokens, the online
// rule, the e-mail key, the tidy order and the reads of one list.
#include "TessalyCore/Account/AccountComputers.h"

#include <gtest/gtest.h>

#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/FakeHttpClient.h"

namespace tessaly {
namespace {

using test::FakeHttpClient;
using ComputersFailure = AccountComputers::Failure;
using Computers = std::vector<AccountComputer>;

constexpr double kNow = 1.8e12;

AccountSession session(const std::string& email, const std::string& access = "access-1",
                       double expires = kNow + 3600000, const std::string& refresh = "refresh+/=1") {
  json::Value record = {
      {"uid", "u1"},
      {"email", email},
      {"emailVerified", true},
      {"providerData", json::Value::array({{{"providerId", "google.com"}, {"uid", "g1"}}})},
      {"stsTokenManager", {{"refreshToken", refresh}, {"accessToken", access}, {"expirationTime", expires}}},
  };
  auto parsed = AccountSession::parse(json::dump(record));
  if (!parsed) throw std::runtime_error("not a session: " + email);
  return *parsed;
}

FirebaseConfig config() {
  return FirebaseConfig("key-1", *Url::parse("https://db.example.com"), std::string("ns1"), "", "",
                        *Url::parse("http://127.0.0.1:9/identitytoolkit.googleapis.com"), std::nullopt, std::nullopt,
                        {});
}

struct Lister {
  VirtualDispatcher dispatcher;
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  std::vector<double> nows{kNow};
  size_t nowCalls = 0;

  Expected<std::string, ComputersFailure> token(const AccountSession& s, double now = kNow) {
    std::optional<Expected<std::string, ComputersFailure>> out;
    AccountComputers::idToken(s, config(), http, dispatcher.main(), now, [&](auto r) { out.emplace(r); });
    dispatcher.runUntilIdle();
    EXPECT_TRUE(out);
    return out.value_or(Expected<std::string, ComputersFailure>(unexpected(ComputersFailure::unreachable)));
  }

  Expected<Computers, ComputersFailure> list(const AccountSession& s) {
    std::optional<Expected<Computers, ComputersFailure>> out;
    AccountComputers::list(s, config(), http, dispatcher.main(),
                           [this] { return nows[std::min(nowCalls++, nows.size() - 1)]; },
                           [&](auto r) { out.emplace(r); });
    dispatcher.runUntilIdle();
    EXPECT_TRUE(out);
    return out.value_or(Expected<Computers, ComputersFailure>(unexpected(ComputersFailure::unreachable)));
  }

  // Answers database reads by path from `tree`; `date` (when set) is the
  // "Date" of every reply.
  void serve(json::Value tree, std::optional<std::string> date = std::nullopt) {
    http->setFallback([tree, date](const HttpRequest& r) -> HttpResult {
      auto url = *Url::parse(r.url);
      auto path = url.path.substr(1, url.path.size() - 1 - 5);  // without "/" and ".json"
      json::Value node = tree;
      size_t at = 0;
      while (at <= path.size() && !node.is_null()) {
        auto slash = path.find('/', at);
        auto part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        node = node.is_object() && node.contains(part) ? node[part] : json::Value();
        if (slash == std::string::npos) break;
        at = slash + 1;
      }
      std::vector<std::pair<std::string, std::string>> headers;
      if (date) headers.emplace_back("date", *date);
      return FakeHttpClient::reply(200, json::dump(node), headers);
    });
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : http->requests()) {
      auto url = *Url::parse(r.url);
      out.push_back(r.method + " " + url.path);
    }
    return out;
  }
};

TEST(AccountComputers, OnlineMeansARecentHeartbeatNotTooFarAhead) {
  const double s = kNow;
  struct Case {
    std::optional<double> heartbeat;
    bool online;
  } cases[] = {
      {s - 89999, true}, {s - 90000, false}, {s, true},          {s + 5000, true},
      {s + 5001, false}, {std::nullopt, false}, {0, false},
  };
  for (const auto& k : cases) EXPECT_EQ(AccountComputers::isOnline(k.heartbeat, s), k.online) << k.heartbeat.value_or(-1);
}

TEST(AccountComputers, EmailKeysAndTheAddressesThatCannotBeOne) {
  EXPECT_EQ(AccountComputers::emailKey("Jo.Doe@Mail.Example.com"), "Jo,Doe@Mail,Example,com");
  EXPECT_EQ(AccountComputers::emailKey("jo+x@example"), "jo+x@example");
  for (std::string bad : std::vector<std::string>{"a/b@example.com", "a#b@example.com", "a$b@example.com", "a[b@example.com",
                          "a]b@example.com", std::string("a\nb@example.com"), std::string("a\x7f@example.com"), ""})
    EXPECT_FALSE(AccountComputers::isUsableKey(bad)) << bad;
  EXPECT_TRUE(AccountComputers::isUsableKey("jo.doe+x_y-z@example.com"));
}

TEST(AccountComputers, TidyKeepsOnlineOnesAndTheLatestOfflineOnePerName) {
  auto c = [](std::string id, std::string name, bool online, double seen) {
    return AccountComputer{std::move(id), std::move(name), online, seen};
  };
  struct Case {
    const char* what;
    Computers in, out;
  } cases[] = {
      {"two offline with one name: the later heartbeat",
       {c("a", "Desk", false, 10), c("b", "Desk", false, 20)},
       {c("b", "Desk", false, 20)}},
      {"equal heartbeats: the first one",
       {c("a", "Desk", false, 10), c("b", "Desk", false, 10)},
       {c("a", "Desk", false, 10)}},
      {"online and an older offline one: only the online one",
       {c("a", "Desk", false, 10), c("b", "Desk", true, 20)},
       {c("b", "Desk", true, 20)}},
      {"online and a newer offline one: both",
       {c("a", "Desk", false, 30), c("b", "Desk", true, 20)},
       {c("b", "Desk", true, 20), c("a", "Desk", false, 30)}},
      {"two online with one name: both, in their order",
       {c("b", "Desk", true, 20), c("a", "Desk", true, 10)},
       {c("b", "Desk", true, 20), c("a", "Desk", true, 10)}},
      {"online first, each group by name as people read it",
       {c("1", "zeta", false, 1), c("2", "Beta", true, 1), c("3", "alpha", false, 1), c("4", "Émile", true, 1),
        c("5", "beta", true, 1), c("6", "Alpha", true, 1)},
       {c("6", "Alpha", true, 1), c("2", "Beta", true, 1), c("5", "beta", true, 1), c("4", "Émile", true, 1),
        c("3", "alpha", false, 1), c("1", "zeta", false, 1)}},
      {"nothing", {}, {}},
  };
  for (const auto& k : cases) EXPECT_EQ(AccountComputers::tidy(k.in), k.out) << k.what;
}

TEST(AccountComputers, IdTokenReusesAFreshOneAndElseRefreshesOnce) {
  struct Case {
    const char* what;
    std::string access;
    double expires;
    std::optional<HttpResult> reply;  // none: no request expected
    Expected<std::string, ComputersFailure> result;
  } cases[] = {
      {"expires in 61 s", "access-1", kNow + 61000, std::nullopt, std::string("access-1")},
      {"expires in 59 s", "access-1", kNow + 59000, FakeHttpClient::reply(200, R"({"id_token":"fresh"})"),
       std::string("fresh")},
      {"no access token", "", kNow + 3600000, FakeHttpClient::reply(200, R"({"id_token":"fresh"})"),
       std::string("fresh")},
      {"only idToken", "", 0, FakeHttpClient::reply(200, R"({"idToken":"other"})"), std::string("other")},
      {"a number under id_token", "", 0, FakeHttpClient::reply(200, R"({"id_token":5,"idToken":"other"})"),
       unexpected(ComputersFailure::unreachable)},
      {"refused", "", 0, FakeHttpClient::reply(400, R"({"error":{"message":"TOKEN_EXPIRED"}})"),
       unexpected(ComputersFailure::signInAgain)},
      {"499", "", 0, FakeHttpClient::reply(499, ""), unexpected(ComputersFailure::signInAgain)},
      {"server error", "", 0, FakeHttpClient::reply(500, ""), unexpected(ComputersFailure::unreachable)},
      {"not JSON", "", 0, FakeHttpClient::reply(200, "id_token"), unexpected(ComputersFailure::unreachable)},
      {"no connection", "", 0, HttpError{"Could not connect", false}, unexpected(ComputersFailure::unreachable)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Lister l;
    if (k.reply) l.http->queue(*k.reply);
    auto token = l.token(session("jo@example.com", k.access, k.expires));
    ASSERT_EQ(token.ok(), k.result.ok());
    if (token) {
      EXPECT_EQ(*token, *k.result);
    } else {
      EXPECT_EQ(token.error(), k.result.error());
    }
    ASSERT_EQ(l.http->requests().size(), k.reply ? 1u : 0u);
    if (!k.reply) continue;
    const auto& r = l.http->requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "http://127.0.0.1:9/securetoken.googleapis.com/v1/token?key=key-1");
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", "application/x-www-form-urlencoded"}}));
    EXPECT_EQ(r.body, "grant_type=refresh_token&refresh_token=refresh%2B%2F%3D1");
    EXPECT_EQ(r.timeout, std::chrono::seconds(60));
  }
}

TEST(AccountComputers, ListReadsTheLinksThenEachComputer) {
  Lister l;
  // The server's clock an hour ahead of the local one.
  const double server = 1797448859000;  // Wed, 16 Dec 2026 19:20:59 GMT
  l.serve({{"userLinks",
            {{"jo,doe@example,com",
              {{"H1", true}, {"H2", true}, {"H3", true}, {"bad.key", true}, {"with space", true},
               {std::string(65, 'k'), true}, {std::string(64, 'k'), true}}}}},
           {"hosts",
            {{"H1", {{"name", "Desk"}, {"online", server - 1000}}},
             {"H2", {{"name", std::string(70, 'n')}, {"online", "soon"}}},
             {"H3", {{"name", ""}, {"online", server}}},
             {std::string(64, 'k'), {{"name", 7}, {"online", server}}},
             {"bad.key", {{"name", "never read"}}}}}},
          "Wed, 16 Dec 2026 19:20:59 GMT");
  auto listed = l.list(session("jo.doe@example.com"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (Computers{{"H1", "Desk", true, server - 1000}, {"H2", std::string(60, 'n'), false, 0}}));
  auto paths = l.paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths[0], "GET /userLinks/jo,doe@example,com.json");
  std::sort(paths.begin() + 1, paths.end());
  EXPECT_EQ(std::vector<std::string>(paths.begin() + 1, paths.end()),
            (std::vector<std::string>{"GET /hosts/H1/name.json", "GET /hosts/H1/online.json",
                                      "GET /hosts/H2/name.json", "GET /hosts/H2/online.json",
                                      "GET /hosts/H3/name.json", "GET /hosts/" + std::string(64, 'k') + "/name.json"}));
  const auto& first = l.http->requests()[0];
  EXPECT_EQ(first.url, "https://db.example.com/userLinks/jo,doe@example,com.json?ns=ns1&auth=access-1");
  EXPECT_EQ(first.timeout, std::chrono::seconds(20));
  EXPECT_TRUE(first.headers.empty());
  EXPECT_EQ(l.nowCalls, 1u);  // the reply's "Date" stood for the server's time
}

TEST(AccountComputers, WithoutADateTheLocalClockAfterTheLinkListCounts) {
  Lister l;
  // Ahead of the first reading by 6 s (offline then), 4 s behind the second.
  l.nows = {kNow, kNow + 10000};
  l.serve({{"userLinks", {{"jo@example,com", {{"H1", true}}}}},
           {"hosts", {{"H1", {{"name", "Desk"}, {"online", kNow + 6000}}}}}});
  auto listed = l.list(session("jo@example.com"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (Computers{{"H1", "Desk", true, kNow + 6000}}));
  EXPECT_EQ(l.nowCalls, 2u);
}

TEST(AccountComputers, ListFailuresAndEmptyLists) {
  struct Case {
    const char* what;
    std::string email;
    std::vector<HttpResult> replies;
    Expected<Computers, ComputersFailure> result;
    size_t requests;
  } cases[] = {
      {"an address with a slash", "a/b@example.com", {}, unexpected(ComputersFailure::signInAgain), 0},
      {"link list 401", "jo@example.com", {FakeHttpClient::reply(401, "{}")}, unexpected(ComputersFailure::signInAgain), 1},
      {"link list 403", "jo@example.com", {FakeHttpClient::reply(403, "{}")}, unexpected(ComputersFailure::signInAgain), 1},
      {"link list 500", "jo@example.com", {FakeHttpClient::reply(500, "{}")}, unexpected(ComputersFailure::unreachable), 1},
      {"link list unreachable", "jo@example.com", {HttpError{"down", false}}, unexpected(ComputersFailure::unreachable), 1},
      {"link list null", "jo@example.com", {FakeHttpClient::reply(200, "null")}, Computers{}, 1},
      {"link list not JSON", "jo@example.com", {FakeHttpClient::reply(200, "<html>")}, Computers{}, 1},
      {"link list a list", "jo@example.com", {FakeHttpClient::reply(200, R"(["H1"])")}, Computers{}, 1},
      {"a name read that fails, a heartbeat read that fails",
       "jo@example.com",
       {FakeHttpClient::reply(200, R"({"H1":true,"H2":true})"), FakeHttpClient::reply(500, ""),
        FakeHttpClient::reply(200, "\"Desk\""), FakeHttpClient::reply(401, "")},
       Computers{{"H2", "Desk", false, 0}},
       4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Lister l;
    for (const auto& r : k.replies) l.http->queue(r);
    auto listed = l.list(session(k.email));
    ASSERT_EQ(listed.ok(), k.result.ok());
    if (listed) {
      EXPECT_EQ(*listed, *k.result);
    } else {
      EXPECT_EQ(listed.error(), k.result.error());
    }
    EXPECT_EQ(l.http->requests().size(), k.requests);
  }
}

}  // namespace
}  // namespace tessaly
