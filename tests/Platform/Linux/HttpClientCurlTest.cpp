// The libcurl HTTP client against the local database server and the HTTPS
// test server: redirects of plain requests and streams; where the
// completions and their captures end up.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "TessalyLinux/HttpClientCurl.h"
#include "TessalyCore/Support/HttpDate.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TessalyCore/Support/WallClock.h"
#include "TestSupport/HttpsTestServer.h"
#include "TestSupport/LocalDbServer.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/VirtualPump.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class HttpClientCurlRedirect : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db.ok()) TESSALY_SKIP_WITHOUT(db.error());
    account = db.signUp();
    usedSecret(account.idToken);
    usedSecret(account.refreshToken);
  }

  HttpResult send(HttpRequest request) {
    std::optional<HttpResult> result;
    http->send(std::move(request), dispatcher.main(), [&](HttpResult r) { result = std::move(r); });
    EXPECT_TRUE(pumpUntil(dispatcher, [&] { return result.has_value(); }));
    return result.value_or(HttpError{"no answer"});
  }
  HttpRequest put(const std::string& path, const std::string& body) const {
    HttpRequest r;
    r.method = "PUT";
    r.url = db.baseURL() + "/" + path + ".json?ns=n&auth=" + account.idToken;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    r.timeout = 20s;
    return r;
  }
  // "METHOD target status [query items]" of each request the server saw.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& r : db.requests()) {
      std::string line = r.value("method", "") + " " + r.value("target", "") + " " + r["status"].dump();
      for (const auto& item : r["query"]) line += " " + item.get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  VirtualDispatcher dispatcher;
  LocalDbServer db;
  LocalDbServer::Account account;
  std::shared_ptr<HttpClient> http = std::make_shared<HttpClientCurl>();
};

}  // namespace

TEST_F(HttpClientCurlRedirect, APlainRequestFollowsUpToThreeHopsKeepingMethodBodyAndQuery) {
  struct Case {
    int hops;
    bool served;
  } cases[] = {{1, true}, {3, true}, {4, false}};
  int value = 0;
  for (const auto& k : cases) {
    db.clearRules();
    db.admin("reset", json::Value::object());
    account = db.signUp();
    usedSecret(account.idToken);
    usedSecret(account.refreshToken);
    // Each Location names the same path on the same server, without the query.
    db.redirect(json::Value{{"path", "hosts/D1/online"}, {"method", "PUT"}, {"times", k.hops}});
    auto result = send(put("hosts/D1/online", std::to_string(++value)));
    std::vector<std::string> expected(std::min(k.hops, HttpClientCurl::maxRedirects + 1), "PUT hosts/D1/online 307 ns auth");
    if (k.served) {
      ASSERT_TRUE(std::holds_alternative<HttpResponse>(result)) << std::get<HttpError>(result).message;
      EXPECT_EQ(std::get<HttpResponse>(result).status, 200);
      EXPECT_EQ(std::get<HttpResponse>(result).body, std::to_string(value));  // not the redirect's body
      EXPECT_EQ(db.tree("hosts/D1/online", "n"), json::Value(value));
      expected.push_back("PUT hosts/D1/online 200 ns auth");
    } else {
      ASSERT_TRUE(std::holds_alternative<HttpError>(result));
      EXPECT_EQ(std::get<HttpError>(result).message, "too many redirects");
      EXPECT_TRUE(db.tree("hosts/D1/online", "n").is_null());
    }
    auto lines = seen();
    lines.erase(lines.begin());  // the sign-up
    EXPECT_EQ(lines, expected) << k.hops << " hops";
  }
}

TEST_F(HttpClientCurlRedirect, TheReplyCarriesTheFinalReplysHeaders) {
  // The server's clock three days behind: its "Date" follows that clock.
  db.admin("config", json::Value{{"clockOffsetMs", -3 * 86400000.0}});
  db.redirect(json::Value{{"path", "hosts/D1/online"}, {"times", 1}});
  const double before = SystemWallClock::shared().nowMs() - 3 * 86400000.0;
  auto result = send(put("hosts/D1/online", "7"));
  const double after = SystemWallClock::shared().nowMs() - 3 * 86400000.0;
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(result));
  const auto& reply = std::get<HttpResponse>(result);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-TYPE"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.header("Location"), std::nullopt);  // the redirect's, left behind
  int dates = 0;
  for (const auto& [name, value] : reply.headers) dates += name == "Date";
  EXPECT_EQ(dates, 1);
  auto date = HttpDate::parse(reply.header("Date").value_or(""));
  ASSERT_TRUE(date) << reply.header("Date").value_or("(none)");
  EXPECT_GE(date->ms(), std::floor(before / 1000) * 1000);
  EXPECT_LE(date->ms(), after);
}

TEST_F(HttpClientCurlRedirect, OnlyHttpsOrThisMachineIsFollowed) {
  const std::string port = std::to_string(db.port());
  struct Case {
    std::string location;
    bool followed;
  } cases[] = {
      {"http://localhost:" + port + "/hosts/D1/online.json", true},
      {"/hosts/D1/online.json?ns=n&auth=" + account.idToken, true},
      {"http://db.example.com/hosts/D1/online.json", false},
      {"http://127.0.0.2:" + port + "/hosts/D1/online.json", false},
      {"ftp://127.0.0.1:" + port + "/hosts/D1/online.json", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& k : cases) {
    db.clearRules();
    db.redirect(json::Value{{"path", "hosts/D1/online"}, {"times", 1}, {"location", k.location}});
    auto before = db.requests().size();
    auto result = send(put("hosts/D1/online", "7"));
    if (k.followed) {
      ASSERT_TRUE(std::holds_alternative<HttpResponse>(result)) << k.location;
      EXPECT_EQ(std::get<HttpResponse>(result).status, 200) << k.location;
      EXPECT_EQ(db.requests().size(), before + 2) << k.location;
    } else {
      ASSERT_TRUE(std::holds_alternative<HttpError>(result)) << k.location;
      EXPECT_EQ(std::get<HttpError>(result).message, "a redirect to an address that is not allowed");
      EXPECT_EQ(db.requests().size(), before + 1) << k.location;
    }
  }
}

TEST_F(HttpClientCurlRedirect, CredentialsDoNotTravelToAnotherOrigin) {
  HttpsTestServer other;
  other.reply(HttpsTestServer::Reply::json(200, "{}"));
  auto client = std::make_shared<HttpClientCurl>(HttpClientCurl::Options{other.caFile()});
  http = client;
  db.redirect(json::Value{{"path", "x"}, {"times", 1}, {"location", other.url() + "/x.json"}});
  HttpRequest r;
  r.url = db.baseURL() + "/x.json?auth=" + account.idToken;
  r.headers = {{"Authorization", "Bearer secret-bearer-0"}, {"Cookie", "c=1"}, {"X-Kept", "yes"}};
  usedSecret("secret-bearer-0");
  auto result = send(r);
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(result));
  auto requests = other.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/x.json?auth=" + account.idToken);  // the query goes along
  EXPECT_EQ(requests[0].header("X-Kept"), std::optional<std::string>("yes"));
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_FALSE(requests[0].header("Cookie"));
}

TEST_F(HttpClientCurlRedirect, AStreamIsFollowedAndHearsOnlyTheFinalReply) {
  db.set("anything", json::Value{{"k", 1}});
  db.redirect(json::Value{{"path", "anything"}, {"method", "GET"}, {"times", 2}});
  HttpRequest r;
  r.url = db.baseURL() + "/anything.json?auth=" + account.idToken;
  r.headers = {{"Accept", "text/event-stream"}};
  std::vector<int> statuses;
  std::string body;
  HttpStreamHandler handler;
  handler.onResponse = [&](int status) { statuses.push_back(status); };
  handler.onData = [&](std::string_view chunk) { body += chunk; };
  handler.onEnd = [&](std::optional<HttpError> error) { ADD_FAILURE() << (error ? error->message : "ended"); };
  auto handle = http->stream(r, dispatcher.main(), handler);
  ASSERT_TRUE(pumpUntil(dispatcher, [&] { return body.find("\n\n") != std::string::npos; }));
  handle.cancel();
  EXPECT_EQ(statuses, std::vector<int>{200});
  EXPECT_EQ(body, "event: put\ndata: {\"path\":\"/\",\"data\":{\"k\":1}}\n\n");
}

namespace {

// An executor on the test's thread whose post() holds the posting thread
// (the client's worker) until the test took the work, ran it and dropped it,
// so the test sees what the worker still keeps of a completion it handed over.
class HoldingExecutor final : public Executor {
 public:
  void post(std::function<void()> work) override {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(work));
    changed_.notify_all();
    const auto ticket = ++posted_;
    changed_.wait(lock, [&] { return open_ || dropped_ >= ticket; });
  }
  TaskHandle postAfter(Duration, std::function<void()>, Duration) override {
    ADD_FAILURE() << "no timers expected";
    return {};
  }
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  bool isCurrent() const override { return false; }
  const std::string& label() const override { return label_; }

  // Runs the next piece of posted work and drops it here; the poster stays
  // held until next().
  bool runOne() {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, 60s, [&] { return !queue_.empty(); })) return false;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
    work = nullptr;
    return true;
  }
  void next() {
    std::lock_guard lock(mutex_);
    ++dropped_;
    changed_.notify_all();
  }
  // Lets every poster through from now on.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  uint64_t posted_ = 0, dropped_ = 0;
  bool open_ = false;
  const std::string label_ = "holding";
};

// Owns the client, as the owner of a request usually does through its
// completion; notes the thread it dies on.
struct ClientOwner {
  ClientOwner(std::shared_ptr<HttpClient> client, HoldingExecutor& queue) : client(std::move(client)), queue(queue) {}
  ~ClientOwner() {
    diedOn = std::this_thread::get_id();
    queue.open();  // the client's destruction below waits for its worker
  }
  std::shared_ptr<HttpClient> client;
  HoldingExecutor& queue;
  inline static std::thread::id diedOn;
};

}  // namespace

// The completion, and with it whatever it holds, is released on the request's
// executor once it ran there: a worker that kept a copy would release the last
// owner of the client on itself and end up running on its own past the client,
// into the end of the process.
TEST(HttpClientCurl, TheCompletionIsReleasedOnTheExecutorNotOnTheWorker) {
  HttpsTestServer server;
  server.reply(HttpsTestServer::Reply::json(200, R"({"k":1})"));
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "stream" : "send");
    HoldingExecutor queue;
    auto owner = std::make_shared<ClientOwner>(std::make_shared<HttpClientCurl>(HttpClientCurl::Options{server.caFile()}),
                                               queue);
    std::weak_ptr<ClientOwner> watch = owner;
    bool ended = false;
    HttpRequest request;
    request.url = server.url() + "/x";
    request.timeout = 30s;
    if (streaming) {
      HttpStreamHandler handler;
      handler.onResponse = [owner](int) {};
      handler.onData = [owner](std::string_view) {};
      handler.onEnd = [owner, &ended](std::optional<HttpError> error) {
        EXPECT_FALSE(error);
        ended = true;
      };
      owner->client->stream(request, queue, std::move(handler));
    } else {
      owner->client->send(request, queue, [owner, &ended](HttpResult result) {
        EXPECT_TRUE(std::holds_alternative<HttpResponse>(result));
        ended = true;
      });
    }
    owner.reset();
    ClientOwner::diedOn = {};
    while (!ended && queue.runOne()) {
      if (!ended) queue.next();
    }
    ASSERT_TRUE(ended);
    // The worker is still held in post(): only a copy kept there can keep
    // the owner alive now.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(ClientOwner::diedOn, std::this_thread::get_id());
    queue.open();
    while (!watch.expired()) std::this_thread::yield();  // a faulty worker lets go of it by itself
  }
}

namespace {

// The process that exits with a worker left on its own: a stream in flight
// holds the last owner of its client and is cancelled, so the worker
// destroys the client as it drops the stream. The owner then holds the
// worker until the process is exiting; once the worker thread is gone, its
// thread-local note says so.
namespace straggler {
std::mutex mutex;
std::condition_variable changed;
bool dropped = false, exiting = false;
std::atomic<bool> gone{false};

struct GoneNote {
  ~GoneNote() { gone = true; }
};
struct Hold {
  ~Hold() {
    thread_local GoneNote note;  // made on the worker, ended with it
    std::unique_lock lock(mutex);
    dropped = true;
    changed.notify_all();
    changed.wait(lock, [] { return exiting; });
  }
};
struct Owner {
  Hold hold;  // destroyed after the client
  std::shared_ptr<HttpClient> client;
};

[[noreturn]] void exitWithAStraggler() {
  // Runs last: after the client's exit handler, registered with the first client.
  std::atexit([] {
    if (!gone) {
      std::fputs("the worker was still running at exit\n", stderr);
      std::_Exit(3);
    }
  });
  HttpsTestServer server;  // stays up: exit() leaves this frame alone
  server.reply(HttpsTestServer::Reply::silence());
  VirtualDispatcher dispatcher;
  auto owner = std::make_shared<Owner>();
  owner->client = std::make_shared<HttpClientCurl>(HttpClientCurl::Options{server.caFile()});
  // Runs first.
  std::atexit([] {
    std::lock_guard lock(mutex);
    exiting = true;
    changed.notify_all();
  });
  HttpRequest request;
  request.url = server.url() + "/stream";
  request.timeout = 60s;
  HttpStreamHandler handler;
  handler.onEnd = [owner](std::optional<HttpError>) {};
  auto handle = owner->client->stream(request, dispatcher.main(), std::move(handler));
  owner.reset();
  while (server.requests().empty()) dispatcher.waitForWork(10ms);
  handle.cancel();
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [] { return dropped; });
  }
  std::exit(0);
}
}  // namespace straggler

}  // namespace

// A client destroyed on its own worker leaves the worker to end by itself;
// the process waits for it at exit, rather than tear the TLS library down
// under a worker still closing its connections.
TEST(HttpClientCurlDeathTest, AWorkerLeftOnItsOwnIsJoinedAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(straggler::exitWithAStraggler(), testing::ExitedWithCode(0), "");
}
