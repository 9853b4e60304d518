#include <gtest/gtest.h>

#include <mutex>

#include "TessalyLinux/HttpClientCurl.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TessalyCore/WebRTC/RelayServers.h"
#include "TestSupport/HttpsTestServer.h"
#include "TestSupport/LogAudit.h"

using namespace tessaly;
using namespace std::chrono_literals;
using Reply = test::HttpsTestServer::Reply;

namespace tessaly {
void PrintTo(const RelayServers::Result& r, std::ostream* os) {
  *os << "{" << r.servers.size() << " servers, relay " << r.relay << ", \"" << r.reason << "\"}";
}
}  // namespace tessaly

namespace {

const std::string turnList = R"({"iceServers":[
  {"urls":"stun:stun.example.net:3478"},
  {"urls":["turn:turn.example.net:3478?transport=udp","turns:turn.example.net:5349"],
   "username":"1700000000:u1","credential":"turn-pass-9c2e51"}],"ttl":86400})";
const std::vector<IceServerConfig> turnServers = {
    {{"stun:stun.example.net:3478"}, std::nullopt, std::nullopt},
    {{"turn:turn.example.net:3478?transport=udp", "turns:turn.example.net:5349"}, "1700000000:u1", "turn-pass-9c2e51"}};
const std::string otherList =
    R"({"iceServers":[{"urls":"turn:other.example.net:3478","username":"u","credential":"other-pass-41aa"}]})";
const std::vector<IceServerConfig> fallback = {{{"stun:fallback.example.net:19302"}, std::nullopt, std::nullopt}};

// Passes requests to the real libcurl session, noting the time-out each one
// asked for. The test picks the time-out actually used: generous, so a busy
// machine (sanitizers, parallel tests) does not turn an answer into a
// time-out, and short where the server is meant to stay silent.
class TimeoutSpy final : public HttpClient {
 public:
  explicit TimeoutSpy(std::shared_ptr<HttpClient> inner) : inner_(std::move(inner)) {}
  TaskHandle send(HttpRequest request, Executor& executor, std::function<void(HttpResult)> done) override {
    {
      std::lock_guard lock(mutex);
      asked.push_back(request.timeout);
    }
    request.timeout = timeoutUsed;
    return inner_->send(std::move(request), executor, std::move(done));
  }
  TaskHandle stream(HttpRequest request, Executor& executor, HttpStreamHandler handler) override {
    return inner_->stream(std::move(request), executor, std::move(handler));
  }
  std::mutex mutex;
  std::vector<Duration> asked;
  Duration timeoutUsed = 30s;

 private:
  std::shared_ptr<HttpClient> inner_;
};

class RelayServersTest : public testing::Test {
 protected:
  void SetUp() override {
    test::usedSecret(token);
    test::usedSecret("turn-pass-9c2e51");
    test::usedSecret("other-pass-41aa");
  }

  std::shared_ptr<RelayServers> make(std::optional<std::string> base) {
    return RelayServers::make(
        std::move(base), [this] { ++tokenReads; return token; }, [this] { ++uidReads; return uid; }, spy, d.global(),
        [this] { ++clockReads; return d.wallClock().nowMs(); });
  }
  RelayServers::Result get(bool renew = false) { return run([&](auto done) { relay->get(fallback, renew, done); }); }
  RelayServers::Result warm() { return run([&](auto done) { relay->warm(fallback, done); }); }
  RelayServers::Result run(const std::function<void(std::function<void(RelayServers::Result)>)>& call) {
    std::optional<RelayServers::Result> result;
    call([&](RelayServers::Result r) { result = std::move(r); });
    settle(result);
    EXPECT_TRUE(result) << "no answer";
    return result.value_or(RelayServers::Result{});
  }
  // Runs the virtual queues until `result` is in: the HTTP client answers
  // from its own thread, in real time.
  void settle(const std::optional<RelayServers::Result>& result) {
    d.runUntilIdle();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!result && std::chrono::steady_clock::now() < deadline) d.waitForWork(100ms);
  }
  size_t requests() const { return server.requests().size(); }
  // Moves virtual time to `seconds` after the start of the test.
  void at(double seconds) {
    auto target = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
    d.advance(target - d.elapsed());
  }

  VirtualDispatcher d;
  test::HttpsTestServer server;
  std::shared_ptr<TimeoutSpy> spy =
      std::make_shared<TimeoutSpy>(std::make_shared<HttpClientCurl>(HttpClientCurl::Options{server.caFile()}));
  std::string token = "id-token-5f0b7c31";
  std::string uid = "user-1";
  int tokenReads = 0, uidReads = 0, clockReads = 0;
  std::shared_ptr<RelayServers> relay = make(server.url());
  const RelayServers::Result fetched{RelayServers::usable(turnServers), true, "fetched"};
  const RelayServers::Result cached{RelayServers::usable(turnServers), true, "cached"};
};

TEST_F(RelayServersTest, FetchesWithTheBearerTokenAndCachesForAnHour) {
  server.reply(Reply::json(200, turnList));
  EXPECT_EQ(get(), fetched);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/turn");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(spy->asked, (std::vector<Duration>{4s}));

  EXPECT_EQ(relay->cachedServers(), turnServers);
  EXPECT_EQ(relay->seedJSON(),
            R"({"at":1700000000000,"servers":[{"urls":["stun:stun.example.net:3478"]},)"
            R"({"credential":"turn-pass-9c2e51","urls":["turn:turn.example.net:3478?transport=udp",)"
            R"("turns:turn.example.net:5349"],"username":"1700000000:u1"}]})");

  server.reply(Reply::json(200, otherList));
  at(3599.999);
  EXPECT_EQ(get(), cached);
  EXPECT_EQ(requests(), 1u);
  at(3600);  // exactly an hour old: no longer valid
  EXPECT_EQ(relay->cachedServers(), std::nullopt);
  EXPECT_EQ(relay->seedJSON(), std::nullopt);
  auto next = get();
  EXPECT_EQ(next.reason, "fetched");
  EXPECT_EQ(next.servers.at(0).urls, std::vector<std::string>{"turn:other.example.net:3478"});
  EXPECT_EQ(requests(), 2u);
}

TEST_F(RelayServersTest, NoServiceAndNoSignInMakeNoRequest) {
  auto none = make(std::nullopt);
  uid = "";
  std::optional<RelayServers::Result> r;
  none->get(fallback, true, [&](RelayServers::Result x) { r = x; });
  settle(r);
  EXPECT_EQ(r, (RelayServers::Result{fallback, false, "no-service"}));
  EXPECT_EQ(clockReads, 1);
  EXPECT_EQ(uidReads, 1);
  EXPECT_EQ(tokenReads, 1);

  EXPECT_EQ(get(), (RelayServers::Result{fallback, false, "no-sign-in"}));
  uid = "user-1";
  token = "";
  EXPECT_EQ(get(true), (RelayServers::Result{fallback, false, "no-sign-in"}));
  EXPECT_EQ(requests(), 0u);
}

// Every way a request can fail, with its reason word.
struct FailureCase {
  const char* name;
  Reply reply;
  std::string reason;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RelayServersFailure : public RelayServersTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(RelayServersFailure, GivesTheFallbackAndHoldsBackForAMinute) {
  if (GetParam().reply.mode == Reply::Mode::silence) spy->timeoutUsed = 300ms;
  server.reply(GetParam().reply);
  EXPECT_EQ(get(), (RelayServers::Result{fallback, false, GetParam().reason}));
  EXPECT_EQ(requests(), 1u);
  spy->timeoutUsed = 30s;
  at(59);
  EXPECT_EQ(get(true), (RelayServers::Result{fallback, false, "recent-failure"}));
  EXPECT_EQ(requests(), 1u);
  at(60);
  server.reply(Reply::json(200, turnList));
  EXPECT_EQ(get(), fetched);
  EXPECT_EQ(requests(), 2u);
}

TEST_P(RelayServersFailure, WithAValidCacheServesTheCacheAndStillArmsTheGate) {
  server.reply(Reply::json(200, turnList));
  EXPECT_EQ(get(), fetched);
  at(100);
  if (GetParam().reply.mode == Reply::Mode::silence) spy->timeoutUsed = 300ms;
  server.reply(GetParam().reply);
  EXPECT_EQ(get(true), cached);  // the request failed; the old list stands
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(relay->cachedServers(), turnServers);
  at(159);
  EXPECT_EQ(get(true), cached);  // held back by the failure
  EXPECT_EQ(requests(), 2u);
  at(160);
  EXPECT_EQ(get(true), cached);
  EXPECT_EQ(requests(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, RelayServersFailure,
    testing::Values(FailureCase{"unauthorized", Reply::json(401, R"({"error":"expired"})"), "status-401"},
                    FailureCase{"server_error", Reply::json(503, turnList), "status-503"},
                    FailureCase{"stun_only", Reply::json(200, R"({"iceServers":[{"urls":"stun:s.example.net"}]})"),
                                "no-relay"},
                    FailureCase{"empty_list", Reply::json(200, R"({"iceServers":[]})"), "no-relay"},
                    FailureCase{"member_missing", Reply::json(200, R"({"servers":[]})"), "no-relay"},
                    FailureCase{"not_json", Reply::json(200, "<html>"), "no-relay"},
                    FailureCase{"one_bad_server", Reply::json(200, R"({"iceServers":[{"urls":"turn:t"},{"urls":7}]})"),
                                "no-relay"},
                    FailureCase{"silent_server", Reply::silence(), "timeout"},
                    FailureCase{"not_http", Reply::notHttp(), "unreachable"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(RelayServersTest, UnreachableServices) {
  // Nobody listens on the port.
  auto nobody = make("https://127.0.0.1:" + std::to_string(test::HttpsTestServer::unusedPort()));
  std::optional<RelayServers::Result> r;
  nobody->get(fallback, false, [&](RelayServers::Result x) { r = x; });
  settle(r);
  EXPECT_EQ(r, (RelayServers::Result{fallback, false, "unreachable"}));

  // A server whose certificate the client does not trust.
  auto strict = RelayServers::make(
      server.url(), [this] { return token; }, [this] { return uid; },
      std::make_shared<TimeoutSpy>(std::make_shared<HttpClientCurl>()), d.global(),
      [this] { return d.wallClock().nowMs(); });
  server.reply(Reply::json(200, turnList));
  r.reset();
  strict->get(fallback, false, [&](RelayServers::Result x) { r = x; });
  settle(r);
  EXPECT_EQ(r, (RelayServers::Result{fallback, false, "unreachable"}));
  EXPECT_TRUE(server.requests().empty());  // the token never left
}

TEST_F(RelayServersTest, WarmRenewsFromHalfAnHour) {
  server.reply(Reply::json(200, turnList));
  EXPECT_EQ(warm(), fetched);
  at(1799);
  EXPECT_EQ(warm(), cached);
  EXPECT_EQ(requests(), 1u);
  at(1800);
  EXPECT_EQ(warm(), fetched);
  EXPECT_EQ(requests(), 2u);
  // The renewed list counts its hour from the renewal.
  at(1800 + 3599);
  EXPECT_EQ(get(), cached);
  EXPECT_EQ(requests(), 2u);
}

TEST_F(RelayServersTest, TheCacheBelongsToOneUser) {
  server.reply(Reply::json(200, turnList));
  EXPECT_EQ(get(), fetched);
  uid = "user-2";
  EXPECT_EQ(relay->cachedServers(), std::nullopt);
  EXPECT_EQ(relay->seedJSON(), std::nullopt);
  uid = "user-1";  // back within the hour: valid again
  EXPECT_EQ(relay->cachedServers(), turnServers);
  uid = "user-2";
  EXPECT_EQ(get(), fetched);  // asks even without renew
  EXPECT_EQ(requests(), 2u);
  uid = "user-1";
  EXPECT_EQ(relay->cachedServers(), std::nullopt);  // the new fetch replaced the whole cache
}

TEST(RelayServers, UsableServers) {
  const std::vector<IceServerConfig> in = {
      {{"turn:", "TURN:t.example.net", "turn: t.example.net", "turn:t.example.net\u00a0", "http://x", "stun"},
       "u", "c"},                                                                      // nothing usable: dropped
      {{"stun:s.example.net", "turn:t.example.net"}, "u", std::nullopt},             // half a pair: both go
      {{"turns:t.example.net:443"}, "u", ""},                                        // empty credential: both go
      {{"turn:t.example.net", "bogus:x", "turns:t.example.net"}, "user", "pass"},  // kept with its pair
  };
  const std::vector<IceServerConfig> out = {
      {{"stun:s.example.net", "turn:t.example.net"}, std::nullopt, std::nullopt},
      {{"turns:t.example.net:443"}, std::nullopt, std::nullopt},
      {{"turn:t.example.net", "turns:t.example.net"}, "user", "pass"},
  };
  EXPECT_EQ(RelayServers::usable(in), out);
  EXPECT_FALSE(RelayServers::hasRelay({{{"stun:a", "stun:b"}, std::nullopt, std::nullopt}}));
  EXPECT_TRUE(RelayServers::hasRelay({{{"stun:a"}, std::nullopt, std::nullopt}, {{"turns:b"}, std::nullopt, std::nullopt}}));
  EXPECT_FALSE(RelayServers::hasRelay({}));
}

TEST(RelayServers, BaseFromDomain) {
  EXPECT_EQ(RelayServers::base("relay.example-site.net"), "https://relay.example-site.net");
  EXPECT_EQ(RelayServers::base("A1.b2"), "https://A1.b2");
  for (const char* bad : {"", "example.net:8443", "example.net/path", "exa mple.net", "bücher.de", "example.net\n"}) {
    EXPECT_EQ(RelayServers::base(std::string(bad)), std::nullopt) << bad;
  }
  EXPECT_EQ(RelayServers::base(std::nullopt), std::nullopt);
}

}  // namespace
