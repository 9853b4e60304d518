// The browser hand-off server over real loopback sockets, its queue and
// time-out in virtual time.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <future>
#include <string>

#include "TessalyCore/Account/HandoffRequest.h"
#include "TessalyCore/Account/HandoffServer.h"
#include "TessalyLinux/LoopbackNetworkAsio.h"
#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Support/Url.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/RawHttpClient.h"
#include "TestSupport/VirtualPump.h"

using namespace tessaly;

namespace {

std::string record(bool verified = true) {
  return json::dump(json::Value{{"uid", "u-1"},
                                {"email", "ada@example.com"},
                                {"emailVerified", verified},
                                {"providerData", json::Value::array({json::Value{{"providerId", "google.com"}}})},
                                {"stsTokenManager", {{"refreshToken", "handoff-refresh-secret"}}}});
}

std::string formPost(const std::string& path, const std::string& state, const std::string& session) {
  const std::string body = "state=" + Url::percentEncode(state) + "&session=" + Url::percentEncode(session);
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

class HandoffServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::usedSecret(state);
    test::usedSecret("handoff-refresh-secret");
  }

  // Starts the server and waits until it listens.
  void start(Duration timeout = std::chrono::seconds(300)) {
    server = HandoffServer::make(state, dispatcher, network);
    std::optional<Expected<uint16_t>> started;
    server->start(
        timeout, [this](AccountSession s) { sessions.push_back(s); }, [this] { ++ends; }, dispatcher.main(),
        [&](Expected<uint16_t> outcome) { started.emplace(std::move(outcome)); });
    ASSERT_TRUE(test::pumpUntil(dispatcher, [&] { return started.has_value(); }));
    ASSERT_TRUE(started->ok()) << started->error();
    port = **started;
    ASSERT_EQ(server->port(), port);
  }

  // One request on a connection of its own; the whole reply.
  std::string exchange(const std::string& bytes, bool finish = false) {
    auto reply = std::async(std::launch::async, [this, bytes, finish] {
      test::RawHttpClient client(port);
      client.send(bytes);
      if (finish) client.finishSending();
      return client.readAll();
    });
    EXPECT_TRUE(test::pumpUntil(dispatcher, [&] {
      return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    return reply.get();
  }

  const std::string state = HandoffServer::randomState();
  VirtualDispatcher dispatcher;
  // After the dispatcher: goes first, so nothing is reported to a queue that is gone.
  std::shared_ptr<LoopbackNetwork> network = std::make_shared<LoopbackNetworkAsio>();
  std::shared_ptr<HandoffServer> server;
  uint16_t port = 0;
  std::vector<AccountSession> sessions;
  int ends = 0;
};

TEST_F(HandoffServerTest, RandomStatesAreFreshAndUrlSafe) {
  const std::string other = HandoffServer::randomState();
  EXPECT_NE(state, other);
  for (const auto& s : {state, other}) {
    EXPECT_EQ(s.size(), 24u);
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  }
}

TEST_F(HandoffServerTest, RefusesWhatItDoesNotExpectAndTakesTheFirstGoodHandOff) {
  start();
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    const char* text;
  };
  const Case refused[] = {
      {"wrong state", formPost("/signed-in", state + "x", record()), "HTTP/1.1 400 Bad Request", HandoffServer::expiredText},
      {"unverified e-mail", formPost("/signed-in", state, record(false)), "HTTP/1.1 400 Bad Request", HandoffServer::expiredText},
      {"another path", formPost("/signed-in/", state, record()), "HTTP/1.1 400 Bad Request", HandoffServer::expiredText},
      {"no session", "POST /signed-in HTTP/1.1\r\nContent-Length: 30\r\n\r\nstate=" + state, "HTTP/1.1 400 Bad Request",
       HandoffServer::expiredText},
      {"lower-case method", "post /signed-in HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", HandoffServer::notExpectedText},
      {"GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request", HandoffServer::notExpectedText},
      {"over-long", std::string(HandoffRequest::maxBytes + 1, 'x'), "HTTP/1.1 400 Bad Request", HandoffServer::notExpectedText},
  };
  for (const auto& c : refused) {
    const std::string reply = exchange(c.request);
    EXPECT_EQ(statusLine(reply), c.status) << c.name;
    EXPECT_NE(reply.find(c.text), std::string::npos) << c.name;
    EXPECT_NE(reply.find("Connection: close\r\nCache-Control: no-store\r\n\r\n"), std::string::npos) << c.name;
  }
  // A peer that gives up before its request is complete gets nothing.
  EXPECT_EQ(exchange("POST /signed-in HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true), "");
  EXPECT_TRUE(sessions.empty());
  EXPECT_EQ(ends, 0);

  // The request arrives in pieces; the answer comes once the body is in.
  const std::string good = formPost("/signed-in", state, record());
  auto reply = std::async(std::launch::async, [&] {
    test::RawHttpClient client(port);
    client.send(good.substr(0, 20));
    client.send(good.substr(20, good.size() - 25));
    client.send(good.substr(good.size() - 5));
    return client.readAll();
  });
  ASSERT_TRUE(test::pumpUntil(dispatcher, [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  const std::string text = reply.get();
  EXPECT_EQ(statusLine(text), "HTTP/1.1 200 OK");
  const std::string body = std::string("<!doctype html><meta charset=\"utf-8\"><title>Pellora</title><body style=\"font:16px "
                                       "-apple-system,system-ui,sans-serif;padding:40px;max-width:480px\"><p>") +
                           HandoffServer::signedInText + "</p>";
  EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), body);
  EXPECT_NE(text.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].userJSON(), record());
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(server->port(), port);
}

TEST_F(HandoffServerTest, AConnectionOpenBeforeTheHandOffIsAnsweredButReachesNoOne) {
  start();
  // A: open, half a request in. The server has taken it once a later
  // connection's request is answered (connections are accepted in order).
  auto early = std::make_shared<test::RawHttpClient>(port);
  ASSERT_TRUE(early->connected());
  const std::string good = formPost("/signed-in", state, record());
  early->send(good.substr(0, 30));
  EXPECT_EQ(statusLine(exchange("GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 400 Bad Request");

  EXPECT_EQ(statusLine(exchange(good)), "HTTP/1.1 200 OK");
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_EQ(ends, 1);

  auto reply = std::async(std::launch::async, [&] {
    early->send(good.substr(30));
    return early->readAll();
  });
  ASSERT_TRUE(test::pumpUntil(dispatcher, [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(statusLine(reply.get()), "HTTP/1.1 200 OK");
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_EQ(ends, 1);

  // The listener is gone.
  EXPECT_TRUE(test::refusedSoon(port));
}

TEST_F(HandoffServerTest, TheTimeOutEndsItOnce) {
  start(std::chrono::seconds(120));
  dispatcher.advance(std::chrono::seconds(119));
  EXPECT_EQ(ends, 0);
  dispatcher.advance(std::chrono::seconds(1));
  EXPECT_EQ(ends, 1);
  server->stop();
  server->stop();
  dispatcher.runUntilIdle();
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(sessions.empty());
}

TEST_F(HandoffServerTest, StopBeforeTheListenerIsReadyFailsTheStart) {
  server = HandoffServer::make(state, dispatcher, network);
  std::optional<Expected<uint16_t>> started;
  server->start(std::chrono::seconds(300), [this](AccountSession s) { sessions.push_back(s); }, [this] { ++ends; },
                dispatcher.main(), [&](Expected<uint16_t> outcome) { started.emplace(std::move(outcome)); });
  server->stop();
  ASSERT_TRUE(test::pumpUntil(dispatcher, [&] { return started.has_value(); }));
  EXPECT_FALSE(started->ok());
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(server->port(), 0);
  // Nothing more follows, not even after the time-out would have run.
  dispatcher.advance(std::chrono::seconds(600));
  EXPECT_EQ(ends, 1);
}

TEST_F(HandoffServerTest, ListensOnTheLoopbackAddressOnly) {
  start();
  std::string other;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (auto* a = list; a && other.empty(); a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      if (std::string(text).rfind("127.", 0) != 0) other = text;
    }
    freeifaddrs(list);
  }
  if (other.empty()) GTEST_SKIP() << "this machine has no address but the loopback one";
  test::RawHttpClient client(port, other);
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.error(), ECONNREFUSED);
}

}  // namespace
