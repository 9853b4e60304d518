// Admission rules and stream events against scripted replies, in virtual time.
#include <gtest/gtest.h>

#include "Signal/FirebaseSignalClientProbe.h"
#include "TessalyCore/Signal/FirebaseSignalClient.h"
#include "TessalyCore/Signal/ServerSentEventParser.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/FakeHttpClient.h"
#include "TestSupport/LogCapture.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

using Client = FirebaseSignalClient;
using Probe = FirebaseSignalClientProbe;
using State = SignalClient::State;

class FirebaseAdmission : public ::testing::Test {
 protected:
  std::shared_ptr<Client> make(Client::Mode mode) {
    FirebaseConfig config("key-1", *Url::parse("https://db.example.com"), std::nullopt, "", "",
                          FirebaseConfig::defaultAuthBase(), std::nullopt, std::nullopt,
                          FirebaseConfig::defaultIceServers());
    auto c = std::make_shared<Client>(dispatcher, config, "123456789", "", mode, "linux", "", nullptr, http,
                                      [](const std::string&) -> std::string { throw std::runtime_error("none"); });
    c->setOnState([this](State s) { events.push_back(std::string("state ") + toString(s)); });
    c->setOnMessage([this](const SignalMessage& m) {
      events.push_back(m.t + (m.session ? " " + *m.session : ""));
      messages.push_back(m);
    });
    http->setFallback([this](const HttpRequest& r) -> HttpResult {
      if (r.url.find("accounts:signUp") != std::string::npos)
        return FakeHttpClient::reply(200, R"({"idToken":"id-token-1","refreshToken":"refresh-1","localId":"uid-1"})");
      if (r.method == "PUT" && r.url.find("/shares/") != std::string::npos)
        return FakeHttpClient::reply(200, R"({"owner":"uid-1","until":1700000000000})");
      if (r.url.find("/owner.json") != std::string::npos) return FakeHttpClient::reply(200, R"("uid-1")");
      for (const auto& h : r.headers)
        if (h.second == "text/event-stream") return streamReply;
      return FakeHttpClient::reply(200, "null");
    });
    return c;
  }

  // Paths of the database requests after the cycle's own, in order.
  std::vector<std::string> writes(size_t from) const {
    std::vector<std::string> out;
    for (size_t i = from; i < http->requests().size(); ++i) {
      const auto& r = http->requests()[i];
      auto path = r.url.substr(std::string("https://db.example.com/").size());
      out.push_back(r.method + " " + path.substr(0, path.find(".json")));
    }
    return out;
  }

  static SessionAction join(const std::string& session, std::optional<double> createdAt) {
    return SessionAction::viewerJoined(session, createdAt, "anonymous", std::nullopt, SessionSource());
  }
  static SessionAction message(const std::string& session, const std::string& key, const std::string& t) {
    return SessionAction::messageOf(session, key, SignalMessage(t));
  }

  VirtualDispatcher dispatcher;
  LogCapture log;
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  HttpResult streamReply = FakeHttpClient::reply(200, "");
  std::vector<std::string> events;
  std::vector<SignalMessage> messages;
};

}  // namespace

TEST_F(FirebaseAdmission, MacModeAdmitsThirtyTwoSessionsAndAnswersTheNextBusy) {
  auto c = make(Client::Mode::mac);
  std::vector<SessionAction> joins;
  for (int i = 0; i < 33; ++i) joins.push_back(join("s" + std::to_string(100 + i), std::nullopt));
  Probe::handle(*c, joins);
  EXPECT_EQ(Probe::activeSessions(*c).size(), 32u);
  EXPECT_EQ(events.back(), "viewer-joined s131");
  dispatcher.runUntilIdle();
  EXPECT_EQ(writes(0), std::vector<std::string>{"POST sessions/123456789/s132/toViewer"});
  EXPECT_EQ(json::parse(*http->requests()[0].body), (json::Value{{"t", "error"}, {"code", "busy"}}));
  dispatcher.advance(3s);
  EXPECT_EQ(writes(1), std::vector<std::string>{"DELETE sessions/123456789/s132"});
  // Once one has left, the next join is admitted.
  Probe::handle(*c, {SessionAction::viewerGone("s100"), join("s200", std::nullopt)});
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{"peer-left s100", "viewer-joined s200"}));
}

TEST_F(FirebaseAdmission, StaleJoinsByTheServerClock) {
  auto c = make(Client::Mode::mac);
  Probe::setServerOffsetMs(*c, 5000);
  double serverNow = dispatcher.wallClock().nowMs() + 5000;
  Probe::handle(*c, {join("old", serverNow - 60001), message("old", "k1", "answer"), join("edge", serverNow - 60000),
                     join("undated", std::nullopt), join("future", serverNow + 100000)});
  EXPECT_EQ(events, (std::vector<std::string>{"viewer-joined edge", "viewer-joined undated", "viewer-joined future"}));
  dispatcher.runUntilIdle();
  // The stale record goes at once; its message is neither delivered nor deleted.
  EXPECT_EQ(writes(0), std::vector<std::string>{"DELETE sessions/123456789/old"});
}

TEST_F(FirebaseAdmission, MessagesOfAdmittedSessionsAreDeliveredAndDeleted) {
  auto c = make(Client::Mode::support);
  Probe::handle(*c, {join("s1", std::nullopt), message("s1", "k1", "answer"), message("s2", "k9", "ice"),
                     message("s1", "k2", "ice"), SessionAction::viewerGone("s3"), SessionAction::viewerGone("s1")});
  EXPECT_EQ(events,
            (std::vector<std::string>{"viewer-joined s1", "answer s1", "ice s1", "peer-left s1"}));
  dispatcher.runUntilIdle();
  EXPECT_EQ(writes(0), (std::vector<std::string>{"DELETE shareSessions/123456789/s1/toHost/k1",
                                                 "DELETE shareSessions/123456789/s1/toHost/k2",
                                                 "DELETE shareSessions/123456789/s3",
                                                 "DELETE shareSessions/123456789/s1"}));
}

TEST_F(FirebaseAdmission, TheFirstEventOfAStreamMakesTheChannelReadyWhateverPiecesTheBytesComeIn) {
  // Carriage returns, a comment, and a name of two- and three-byte characters.
  const std::string body =
      "event: keep-alive\r\ndata: null\r\n\r\n"
      ": a comment\n"
      "event: put\ndata: {\"path\":\"/\",\"data\":{\"s1\":{\"viewer\":{\"provider\":\"anonymous\","
      "\"fromName\":\"Zo\u00eb \u20ac\"},\"toHost\":{\"k1\":{\"t\":\"answer\"}}}}}\n\n";
  // 0: in one piece; 1 splits every line and every character; the others
  // cut at places that fall inside lines and multi-byte characters.
  for (size_t piece : {0, 1, 2, 3, 7, 64}) {
    events.clear();
    messages.clear();
    http = std::make_shared<FakeHttpClient>();
    http->streamChunkBytes = piece;
    streamReply = FakeHttpClient::reply(200, body);
    auto c = make(Client::Mode::support);
    c->start();
    dispatcher.runUntilIdle();
    ASSERT_GE(events.size(), 5u) << piece;
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 5),
              (std::vector<std::string>{"state connecting", "state ready", "host-ready", "viewer-joined s1", "answer s1"}))
        << piece;
    EXPECT_EQ(messages[0].iceServers, std::optional(FirebaseConfig::defaultIceServers()));
    EXPECT_EQ(messages[1].fromName, std::optional<std::string>("Zo\u00eb \u20ac")) << piece;
    // The stream then ended by itself: everything admitted left, and the next cycle comes a second later.
    EXPECT_EQ(std::vector<std::string>(events.begin() + 5, events.end()),
              (std::vector<std::string>{"peer-left s1", "state offline"}))
        << piece;
    dispatcher.advance(1s);
    EXPECT_EQ(events.at(7), "state connecting") << piece;
    c->stop();
    dispatcher.runUntilIdle();
  }
}

TEST_F(FirebaseAdmission, AStreamThatOutgrowsTheReaderEndsTheCycle) {
  const size_t limit = ServerSentEventParser::maxBuffer;
  const std::string first = "event: put\ndata: {\"path\":\"/a\",\"data\":{\"viewer\":{}}}\n\n";
  struct Case {
    const char* what;
    std::string rest;
    const char* logged;
  } cases[] = {
      // One line that never ends.
      {"long line", std::string(limit + 100000, 'x'), "Firebase relay: the session stream sent a line that is too long"},
      // Short lines, but the event never ends.
      {"long event", [&] {
         std::string lines;
         const std::string line = "data: " + std::string(1000, 'y') + "\n";
         while (lines.size() <= limit) lines += line;
         return lines;
       }(),
       "Firebase relay: the session stream sent an event that is too large"},
  };
  for (const auto& k : cases) {
    events.clear();
    LogCapture capture;
    http = std::make_shared<FakeHttpClient>();
    http->streamChunkBytes = 64 * 1024;
    streamReply = FakeHttpClient::reply(200, first + k.rest + "\n\nevent: put\ndata: {\"path\":\"/b\",\"data\":{\"viewer\":{}}}\n\n");
    auto c = make(Client::Mode::mac);
    c->start();
    dispatcher.runUntilIdle();
    // What came before is handled; nothing after the fault is.
    EXPECT_EQ(events, (std::vector<std::string>{"state connecting", "state ready", "host-ready", "viewer-joined a",
                                                "peer-left a", "state offline"}))
        << k.what;
    EXPECT_TRUE(capture.contains(k.logged)) << k.what;
    c->stop();
    dispatcher.runUntilIdle();
  }
}

TEST_F(FirebaseAdmission, CancelAndRevokedAuthorisationStopTheEventsThatFollow) {
  struct Case {
    const char* last;
    const char* logged;  // nothing: an orderly end
  } cases[] = {{"event: cancel\ndata: Permission denied\n\n", "Firebase relay: Permission denied"},
               {"event: auth_revoked\ndata: credential is no longer valid\n\n", nullptr}};
  for (const auto& k : cases) {
    events.clear();
    LogCapture capture;
    streamReply = FakeHttpClient::reply(
        200, std::string("event: put\ndata: {\"path\":\"/a\",\"data\":{\"viewer\":{}}}\n\n") + k.last +
                 "event: put\ndata: {\"path\":\"/b\",\"data\":{\"viewer\":{}}}\n\n");
    auto c = make(Client::Mode::mac);
    c->start();
    dispatcher.runUntilIdle();
    EXPECT_EQ(events, (std::vector<std::string>{"state connecting", "state ready", "host-ready", "viewer-joined a",
                                                "peer-left a", "state offline"}))
        << k.last;
    if (k.logged) {
      EXPECT_TRUE(capture.contains(k.logged));
    } else {
      EXPECT_FALSE(capture.contains("Firebase relay"));
    }
    c->stop();
    dispatcher.runUntilIdle();
  }
}

TEST_F(FirebaseAdmission, AStreamThatCannotBeOpenedFailsTheCycle) {
  struct Case {
    HttpResult reply;
    const char* logged;
  } cases[] = {{FakeHttpClient::reply(401, R"({"error":"Permission denied"})"), "Firebase relay: HTTP 401"},
               {FakeHttpClient::reply(0, ""), "Firebase relay: HTTP 0"},
               {HttpError{"Connection refused"}, "Firebase relay: Connection refused"}};
  for (const auto& k : cases) {
    events.clear();
    LogCapture capture;
    streamReply = k.reply;
    auto c = make(Client::Mode::support);
    c->start();
    dispatcher.runUntilIdle();
    EXPECT_EQ(events, (std::vector<std::string>{"state connecting", "state offline"}));
    EXPECT_TRUE(capture.contains(k.logged)) << k.logged;
    c->stop();
    dispatcher.runUntilIdle();
  }
}
