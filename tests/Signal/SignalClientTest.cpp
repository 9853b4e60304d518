// The relay channel against a real WebSocket relay on loopback, in virtual
// time: the ping timer and the reconnect delays run on the virtual main
// queue, the sockets on the client's own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessalyLinux/WebSocketClientBeast.h"
#include "TessalyCore/Security/RelayAuth.h"
#include "TessalyCore/Signal/SignalClient.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/RelayTestServer.h"
#include "TestSupport/VirtualPump.h"

using namespace tessaly;
using namespace std::chrono_literals;
using State = SignalClient::State;
using test::RelayTestServer;

namespace {

const std::string deviceId = "123456789";
const std::string secretText = "relay-secret-0123456789-abcdefghij";
const Bytes secret(secretText.begin(), secretText.end());

class RelayClient : public ::testing::Test {
 protected:
  void make(const RelayTestServer& server, std::string name = "Desk", std::optional<Bytes> key = std::nullopt,
            std::string caFile = "") {
    sockets = std::make_shared<WebSocketClientBeast>(WebSocketClientBeast::Options{caFile});
    client = std::make_shared<SignalClient>(dispatcher.main(), sockets, server.url(), deviceId, std::move(name),
                                            std::move(key));
    client->setOnState([this](State s) { states.push_back(s); });
    client->setOnMessage([this](const SignalMessage& m) { messages.push_back(m); });
  }

  bool pump(const std::function<bool()>& done) { return test::pumpUntil(dispatcher, done); }
  size_t count(State s) const { return size_t(std::count(states.begin(), states.end(), s)); }
  bool ready() const { return !states.empty() && states.back() == State::ready; }

  // Starts and waits until the relay has let the host in.
  void startReady() {
    client->start();
    ASSERT_TRUE(pump([&] { return ready(); }));
  }

  static json::Value parsed(const std::string& text) {
    auto v = json::parse(text);
    return v ? *v : json::Value();
  }

  VirtualDispatcher dispatcher;
  std::shared_ptr<WebSocketClientBeast> sockets;
  std::shared_ptr<SignalClient> client;  // goes before the socket client
  std::vector<State> states;
  std::vector<SignalMessage> messages;
  test::LogCapture log;
};

}  // namespace

TEST_F(RelayClient, HelloCarriesTheNameOnlyWhenThereIsOne) {
  for (std::string name : {"Desk", ""}) {
    SCOPED_TRACE("name \"" + name + "\"");
    RelayTestServer server;
    states.clear();
    messages.clear();
    make(server, name);
    client->start();
    client->start();  // already running: nothing more
    ASSERT_TRUE(pump([&] { return ready(); }));
    EXPECT_EQ(states, (std::vector<State>{State::connecting, State::ready}));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].t, "host-ready");

    auto hello = parsed(server.frames(0).at(0));
    json::Value expected{{"t", "host-hello"}, {"v", 1}, {"deviceId", deviceId}};
    if (!name.empty()) expected["name"] = name;
    EXPECT_EQ(hello, expected);
    EXPECT_EQ(server.accepted(), 1u);

    client->stop();
    EXPECT_EQ(states.back(), State::offline);
    ASSERT_TRUE(pump([&] { return server.ends().size() == 1; }));
    EXPECT_EQ(server.ends()[0], SignalClient::goingAway);
    client.reset();
  }
}

TEST_F(RelayClient, AnswersTheChallengeWithTheProof) {
  test::usedSecret(secretText);
  RelayTestServer server({.secret = secret});
  make(server, "Desk", secret);
  startReady();
  ASSERT_EQ(server.nonces().size(), 1u);
  auto frames = server.frames(0);
  ASSERT_EQ(frames.size(), 2u);
  auto proof = RelayAuth::hostProof(secret, deviceId, server.nonces()[0]);
  test::usedSecret(proof);
  EXPECT_EQ(parsed(frames[1]), (json::Value{{"t", "host-auth"}, {"proof", proof}}));
  // The challenge is the channel's own business.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].t, "host-ready");

  auto token = client->mintViewerToken("cred-1");
  ASSERT_TRUE(token);
  test::usedSecret(*token);
  EXPECT_EQ(*token, RelayAuth::viewerToken(secret, deviceId, "cred-1"));
  for (const auto& e : log.entries()) {
    EXPECT_EQ(e.line.find(secretText), std::string::npos) << e.line;
    EXPECT_EQ(e.line.find(proof), std::string::npos) << e.line;
  }
}

TEST_F(RelayClient, AWrongSecretIsRefusedAndRetried) {
  test::usedSecret(secretText);
  RelayTestServer server({.secret = secret});
  std::string other(40, 'w');
  test::usedSecret(other);
  make(server, "Desk", Bytes(other.begin(), other.end()));
  client->start();
  ASSERT_TRUE(pump([&] { return count(State::offline) == 1; }));
  EXPECT_EQ(count(State::ready), 0u);
  EXPECT_EQ(server.readyHosts(), 0u);
  EXPECT_TRUE(messages.empty());
  dispatcher.advance(1s);
  EXPECT_EQ(count(State::connecting), 2u);
}

TEST_F(RelayClient, WithoutASecretTheChallengeGoesUnanswered) {
  RelayTestServer server({.secret = secret});
  make(server, "Desk", std::nullopt);
  EXPECT_FALSE(client->mintViewerToken("cred-1"));
  client->start();
  ASSERT_TRUE(pump([&] { return server.nonces().size() == 1; }));
  // A viewer message after the challenge shows the challenge was handled.
  server.sendText(R"({"t":"peer-left","session":"s1"})");
  ASSERT_TRUE(pump([&] { return messages.size() == 1; }));
  EXPECT_EQ(messages[0].t, "peer-left");
  EXPECT_EQ(messages[0].session, "s1");
  // Whatever the host sent after the hello is on the wire before this one.
  client->send(SignalMessage("candidate"));
  ASSERT_TRUE(pump([&] { return server.frames(0).size() >= 2; }));
  auto frames = server.frames(0);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(parsed(frames[1]), (json::Value{{"t", "candidate"}}));
  EXPECT_EQ(states, (std::vector<State>{State::connecting}));
}

TEST_F(RelayClient, ReadyBringsTheNextWaitBackToOneSecond) {
  RelayTestServer server;
  server.refuseNext(2);
  make(server);
  client->start();
  ASSERT_TRUE(pump([&] { return count(State::offline) == 1; }));
  dispatcher.advance(999ms);
  EXPECT_EQ(count(State::connecting), 1u);
  dispatcher.advance(1ms);
  EXPECT_EQ(count(State::connecting), 2u);
  ASSERT_TRUE(pump([&] { return count(State::offline) == 2; }));
  dispatcher.advance(1999ms);
  EXPECT_EQ(count(State::connecting), 2u);
  dispatcher.advance(1ms);
  EXPECT_EQ(count(State::connecting), 3u);
  ASSERT_TRUE(pump([&] { return ready(); }));
  EXPECT_EQ(client->backoff(), 1s);

  server.dropAll();
  ASSERT_TRUE(pump([&] { return count(State::offline) == 3; }));
  // Doubled for the next loss; read before the reconnect, whose "host-ready"
  // may come back over the real socket while the time moves on.
  EXPECT_EQ(client->backoff(), 2s);
  dispatcher.advance(999ms);
  EXPECT_EQ(count(State::connecting), 3u);
  dispatcher.advance(1ms);
  EXPECT_EQ(count(State::connecting), 4u);
  ASSERT_TRUE(pump([&] { return ready(); }));
  EXPECT_EQ(server.accepted(), 4u);
}

TEST_F(RelayClient, BackoffDoublesUpToThirtySeconds) {
  RelayTestServer server;
  server.refuseNext(100);
  make(server);
  client->start();
  std::vector<Duration> waits;
  for (int loss = 1; loss <= 7; ++loss) {
    ASSERT_TRUE(pump([&] { return count(State::offline) == size_t(loss); }));
    auto before = dispatcher.elapsed();
    auto connecting = count(State::connecting);
    while (count(State::connecting) == connecting) dispatcher.advance(500ms);
    waits.push_back(dispatcher.elapsed() - before);
  }
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
}

TEST_F(RelayClient, AMissingPongAndAFailedReadOfOneConnectionReconnectOnce) {
  RelayTestServer server;
  server.ignorePings(true);
  make(server);
  startReady();
  server.ignorePings(false);

  dispatcher.advance(SignalClient::pingInterval);  // a ping goes out, and no pong comes back
  dispatcher.advance(SignalClient::pingInterval);  // no pong by the next tick: lost
  EXPECT_EQ(count(State::offline), 1u);
  server.dropAll();  // the same connection's read fails too
  dispatcher.advance(1s);
  EXPECT_EQ(count(State::connecting), 2u);
  ASSERT_TRUE(pump([&] { return ready() && server.opened() == 2; }));
  EXPECT_EQ(count(State::offline), 1u);
  EXPECT_EQ(server.accepted(), 2u);

  // Now the read fails first; the ping timer of that connection is gone with it.
  dispatcher.advance(SignalClient::pingInterval);
  server.dropAll();
  ASSERT_TRUE(pump([&] { return count(State::offline) == 2; }));
  dispatcher.advance(1s);
  EXPECT_EQ(count(State::connecting), 3u);
  ASSERT_TRUE(pump([&] { return ready() && server.opened() == 3; }));
  EXPECT_EQ(count(State::offline), 2u);
}

TEST_F(RelayClient, AnsweredPingsKeepTheConnection) {
  RelayTestServer server;
  make(server);
  startReady();
  for (size_t tick = 1; tick <= 3; ++tick) {
    // No ping before the interval is over.
    dispatcher.advance(SignalClient::pingInterval - 1ms);
    EXPECT_FALSE(client->awaitingPong());
    // One now. The relay answers it over a real socket, so its pong may be
    // back already, and it may answer before it counts the ping: wait for both.
    dispatcher.advance(1ms);
    ASSERT_TRUE(pump([&] { return !client->awaitingPong() && server.pings() == tick; }));
  }
  EXPECT_EQ(count(State::offline), 0u);
  EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(RelayClient, StopCancelsAPendingReconnect) {
  RelayTestServer server;
  make(server);
  startReady();
  server.dropAll();
  ASSERT_TRUE(pump([&] { return count(State::offline) == 1; }));
  client->stop();
  EXPECT_EQ(count(State::offline), 2u);
  dispatcher.advance(60s);
  EXPECT_EQ(count(State::connecting), 1u);
  EXPECT_EQ(server.accepted(), 1u);

  client->start();
  ASSERT_TRUE(pump([&] { return ready(); }));
  dispatcher.advance(10s);
  EXPECT_EQ(count(State::connecting), 2u);
  EXPECT_EQ(server.accepted(), 2u);
}

TEST_F(RelayClient, SkipsJunkAndBinaryFramesAndReadsOn) {
  RelayTestServer server;
  make(server);
  startReady();
  server.sendBinary();
  server.sendText("not json");
  server.sendText(R"({"t":5})");
  server.sendText(R"({"t":"viewer-joined","session":"s2"})");
  ASSERT_TRUE(pump([&] { return messages.size() == 2; }));
  EXPECT_EQ(messages[1].t, "viewer-joined");
  EXPECT_EQ(messages[1].session, "s2");
  EXPECT_EQ(count(State::offline), 0u);
}

TEST_F(RelayClient, AMessageOverOneMebibyteLosesTheConnection) {
  RelayTestServer server;
  make(server);
  startReady();
  server.sendText(R"({"t":"peer-left","session":")" + std::string(WebSocketClient::maxMessageBytes, 'x') + "\"}");
  ASSERT_TRUE(pump([&] { return count(State::offline) == 1; }));
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(RelayClient, SendWithoutAConnectionIsDropped) {
  RelayTestServer server;
  make(server);
  client->send(SignalMessage("candidate"));
  startReady();
  client->send(SignalMessage("answer"));
  ASSERT_TRUE(pump([&] { return server.frames(0).size() == 2; }));
  EXPECT_EQ(parsed(server.frames(0)[1]), (json::Value{{"t", "answer"}}));
}

TEST_F(RelayClient, WssConnectsOnlyToATrustedCertificateForItsHost) {
  {
    RelayTestServer server({.secure = true, .secret = std::nullopt});
    make(server, "Desk", std::nullopt, server.caFile());
    startReady();
    EXPECT_EQ(parsed(server.frames(0).at(0))["t"], "host-hello");
    client.reset();
  }
  struct Case {
    const char* what;
    bool trusted;
    std::string names;
  };
  for (const auto& c : {Case{"an unknown authority", false, "IP:127.0.0.1"},
                        Case{"a certificate for another host", true, "DNS:relay.example.com,IP:127.0.0.2"}}) {
    SCOPED_TRACE(c.what);
    RelayTestServer server({.secure = true, .secret = std::nullopt, .certificateNames = c.names});
    states.clear();
    make(server, "Desk", std::nullopt, c.trusted ? server.caFile() : "");
    client->start();
    ASSERT_TRUE(pump([&] { return count(State::offline) == 1; }));
    EXPECT_EQ(server.opened(), 0u);  // no hello was sent
    EXPECT_TRUE(server.frames(0).empty());
    EXPECT_EQ(server.accepted(), 1u);
    client.reset();
  }
}

TEST_F(RelayClient, ADestroyedClientClosesItsSocketAndCallsNothing) {
  RelayTestServer server;
  make(server);
  startReady();
  auto statesBefore = states;
  auto messagesBefore = messages.size();
  client.reset();
  ASSERT_TRUE(pump([&] { return server.ends().size() == 1; }));
  EXPECT_EQ(server.ends()[0], SignalClient::goingAway);
  server.sendText(R"({"t":"peer-left","session":"s1"})");
  server.dropAll();
  dispatcher.advance(120s);
  EXPECT_EQ(states, statesBefore);
  EXPECT_EQ(messages.size(), messagesBefore);
  EXPECT_EQ(server.accepted(), 1u);

  // The same with a reconnect pending.
  make(server);
  startReady();
  server.dropAll();
  ASSERT_TRUE(pump([&] { return count(State::offline) == 1; }));
  statesBefore = states;
  client.reset();
  dispatcher.advance(60s);
  EXPECT_EQ(states, statesBefore);
  EXPECT_EQ(server.accepted(), 2u);
}

TEST_F(RelayClient, ARefusedAddressIsALoss) {
  auto sockets = std::make_shared<WebSocketClientBeast>();
  auto relay = std::make_shared<SignalClient>(dispatcher.main(), sockets, "http://127.0.0.1:1/ws", deviceId, "", std::nullopt);
  std::vector<State> seen;
  relay->setOnState([&](State s) { seen.push_back(s); });
  relay->start();
  ASSERT_TRUE(pump([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<State>{State::connecting, State::offline}));
  relay->stop();
}
