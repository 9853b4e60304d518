// Session admission on its own, and the session stream through the client,
// against scripted replies, in virtual time.
#include <gtest/gtest.h>

#include "TessalyCore/Signal/FirebaseSignalClient.h"
#include "TessalyCore/Signal/ServerSentEventParser.h"
#include "TessalyCore/Signal/SessionAdmission.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/FakeHttpClient.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/TempFolder.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

using State = SignalClient::State;

// "METHOD path" of the database requests from `from` on.
std::vector<std::string> writes(const FakeHttpClient& http, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < http.requests().size(); ++i) {
    const auto& r = http.requests()[i];
    auto path = r.url.substr(std::string("https://db.example.com/").size());
    out.push_back(r.method + " " + path.substr(0, path.find(".json")));
  }
  return out;
}

// Uses key "key-1" and a database at db.example.com, with no namespace and an empty email and
// password. The auth base and ICE servers are the defaults.
FirebaseConfig testConfig() {
  return FirebaseConfig("key-1", *Url::parse("https://db.example.com"), std::nullopt, "", "",
                        FirebaseConfig::defaultAuthBase(), std::nullopt, std::nullopt,
                        FirebaseConfig::defaultIceServers());
}

// Exercises SessionAdmission without a stream. Each message it passes on is recorded as "t" or "t
// session" in `events`, and its database writes reach the fake HTTP client through the shared
// write chain.
class Admission : public ::testing::Test {
 protected:
  SessionAdmission make(FirebaseMode mode) {
    // The token provider always answers "tok".
    auto database = std::make_shared<FirebaseDatabase>(dispatcher.main(), testConfig(), http, [] { return "tok"; });
    // The lambda supplies device ID "123456789", which is why every expected path contains
    // sessions/123456789 or shareSessions/123456789.
    return SessionAdmission({mode, chain, database, clock, [] { return std::string("123456789"); },
                             [this](const SignalMessage& m) { events.push_back(m.t + (m.session ? " " + *m.session : "")); }});
  }

  // A join by an anonymous viewer. With no createdAt, the record carries no time stamp.
  static SessionAction join(const std::string& session, std::optional<double> createdAt) {
    return SessionAction::viewerJoined(session, createdAt, "anonymous", std::nullopt, SessionSource());
  }
  static SessionAction message(const std::string& session, const std::string& key, const std::string& t) {
    return SessionAction::messageOf(session, key, SignalMessage(t));
  }

  VirtualDispatcher dispatcher;
  LogCapture log;
  // Every request gets 200 with body "null", so all writes succeed and only their method and path
  // matter.
  std::shared_ptr<FakeHttpClient> http = [] {
    auto h = std::make_shared<FakeHttpClient>();
    h->setFallback([](const HttpRequest&) -> HttpResult { return FakeHttpClient::reply(200, "null"); });
    return h;
  }();
  // The chain and the server clock run on the dispatcher's main queue and wall clock, so
  // runUntilIdle and advance drive every write and time check.
  std::shared_ptr<WriteChain> chain = std::make_shared<WriteChain>(dispatcher.main());
  std::shared_ptr<ServerClock> clock = std::make_shared<ServerClock>(dispatcher.wallClock());
  std::vector<std::string> events;
};

// Runs the whole FirebaseSignalClient against scripted replies. Each state change and message is
// recorded as text in `events`, and messages are also kept whole in `messages`.
class FirebaseStream : public ::testing::Test {
 protected:
  std::shared_ptr<FirebaseSignalClient> make(FirebaseMode mode) {
    // nextID throws, so the client can never obtain another device ID. Its identity files go to
    // the test's own temporary folder.
    auto c = std::make_shared<FirebaseSignalClient>(
        dispatcher, FirebaseSignalClient::Settings{testConfig(), "123456789", "", mode, "linux", ""},
        FirebaseSignalClient::Dependencies{
            .http = http,
            .nextID = [](const std::string&) -> std::string { throw std::runtime_error("none"); },
            .identityDirectory = identityFolder.path()});
    c->setOnState([this](State s) { events.push_back(std::string("state ") + toString(s)); });
    c->setOnMessage([this](const SignalMessage& m) {
      events.push_back(m.t + (m.session ? " " + *m.session : ""));
      messages.push_back(m);
    });
    // The fallback is installed on whatever `http` points to when make runs, and the client
    // receives that same pointer. Tests that swap `http` must therefore do so before calling make.
    http->setFallback([this](const HttpRequest& r) -> HttpResult {
      if (r.url.find("accounts:signUp") != std::string::npos)
        return FakeHttpClient::reply(200, R"({"idToken":"id-token-1","refreshToken":"refresh-1","localId":"uid-1"})");
      if (r.method == "PUT" && r.url.find("/shares/") != std::string::npos)
        return FakeHttpClient::reply(200, R"({"owner":"uid-1","until":1700000000000})");
      if (r.url.find("/owner.json") != std::string::npos) return FakeHttpClient::reply(200, R"("uid-1")");
      // Any request that carries a header value of "text/event-stream" receives the current
      // streamReply. Every other request gets "null".
      for (const auto& h : r.headers)
        if (h.second == "text/event-stream") return streamReply;
      return FakeHttpClient::reply(200, "null");
    });
    return c;
  }

  TempFolder identityFolder;
  VirtualDispatcher dispatcher;
  LogCapture log;
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  // By default the stream opens with 200 and an empty body.
  HttpResult streamReply = FakeHttpClient::reply(200, "");
  std::vector<std::string> events;
  std::vector<SignalMessage> messages;
};

}  // namespace

// Joins s100 to s132 arrive in one batch. The first 32 (s100 to s131) are admitted and reported,
// and the 33rd, s132, is refused.
TEST_F(Admission, MacModeAdmitsThirtyTwoSessionsAndAnswersTheNextBusy) {
  auto admission = make(FirebaseMode::mac);
  std::vector<SessionAction> joins;
  for (int i = 0; i < 33; ++i) joins.push_back(join("s" + std::to_string(100 + i), std::nullopt));
  admission.apply(joins);
  EXPECT_EQ(admission.sessions().size(), 32u);
  EXPECT_EQ(events.back(), "viewer-joined s131");
  dispatcher.runUntilIdle();
  // The refusal is a single POST of {"t":"error","code":"busy"} to s132's toViewer list. Nothing
  // is deleted yet.
  EXPECT_EQ(writes(*http, 0), std::vector<std::string>{"POST sessions/123456789/s132/toViewer"});
  EXPECT_EQ(json::parse(*http->requests()[0].body), (json::Value{{"t", "error"}, {"code", "busy"}}));
  // The refused session's record is deleted only after 3 virtual seconds, which gives the viewer
  // time to read the busy reply.
  dispatcher.advance(3s);
  EXPECT_EQ(writes(*http, 1), std::vector<std::string>{"DELETE sessions/123456789/s132"});
  // Once one has left, the next join is admitted.
  admission.apply({SessionAction::viewerGone("s100"), join("s200", std::nullopt)});
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{"peer-left s100", "viewer-joined s200"}));
}

TEST_F(Admission, StaleJoinsByTheServerClock) {
  auto admission = make(FirebaseMode::mac);
  const double local = dispatcher.wallClock().nowMs();
  // The clock is measured as 5000 ms ahead of local time, so ages are taken from serverNow, not
  // from the local wall clock.
  clock->measured(local + 5000, local);
  double serverNow = local + 5000;
  // The cutoff is 60000 ms by server time. "old" at 60001 ms is stale, while "edge" at exactly
  // 60000 ms is still admitted. An undated record and one dated 100000 ms in the future are
  // admitted too.
  admission.apply({join("old", serverNow - 60001), message("old", "k1", "answer"), join("edge", serverNow - 60000),
                   join("undated", std::nullopt), join("future", serverNow + 100000)});
  EXPECT_EQ(events, (std::vector<std::string>{"viewer-joined edge", "viewer-joined undated", "viewer-joined future"}));
  dispatcher.runUntilIdle();
  // The stale record goes at once; its message is neither delivered nor deleted.
  EXPECT_EQ(writes(*http, 0), std::vector<std::string>{"DELETE sessions/123456789/old"});
}

// Support mode writes under shareSessions instead of sessions.
TEST_F(Admission, MessagesOfAdmittedSessionsAreDeliveredAndDeleted) {
  auto admission = make(FirebaseMode::support);
  // The message for s2, which was never admitted, is dropped without a delete. viewerGone for the
  // unknown s3 deletes its record but reports no peer-left.
  admission.apply({join("s1", std::nullopt), message("s1", "k1", "answer"), message("s2", "k9", "ice"),
                   message("s1", "k2", "ice"), SessionAction::viewerGone("s3"), SessionAction::viewerGone("s1")});
  EXPECT_EQ(events,
            (std::vector<std::string>{"viewer-joined s1", "answer s1", "ice s1", "peer-left s1"}));
  dispatcher.runUntilIdle();
  // Each delivered message is deleted by its key under toHost, in delivery order. The record
  // deletes for s3 and s1 follow in the order they arrived.
  EXPECT_EQ(writes(*http, 0), (std::vector<std::string>{"DELETE shareSessions/123456789/s1/toHost/k1",
                                                        "DELETE shareSessions/123456789/s1/toHost/k2",
                                                        "DELETE shareSessions/123456789/s3",
                                                        "DELETE shareSessions/123456789/s1"}));
}

// post and drop return false for a session that is not admitted. A second drop of the same session
// is therefore refused.
TEST_F(Admission, TheHostPostsOnlyToAdmittedSessionsAndDropsThemItself) {
  auto admission = make(FirebaseMode::mac);
  admission.apply({join("b", std::nullopt), join("a", std::nullopt)});
  EXPECT_TRUE(admission.post("a", json::Value{{"t", "offer"}}));
  EXPECT_FALSE(admission.post("z", json::Value{{"t", "offer"}}));
  EXPECT_TRUE(admission.drop("b"));
  EXPECT_FALSE(admission.drop("b"));
  EXPECT_EQ(admission.sessions(), std::set<std::string>{"a"});
  dispatcher.runUntilIdle();
  // Dropping b posts {"t":"peer-left"} to b's toViewer list, after a's offer in request order.
  EXPECT_EQ(writes(*http, 0), (std::vector<std::string>{"POST sessions/123456789/a/toViewer",
                                                        "POST sessions/123456789/b/toViewer"}));
  EXPECT_EQ(json::parse(*http->requests()[1].body), (json::Value{{"t", "peer-left"}}));
  dispatcher.advance(3s);
  // The dropped session's record is deleted after the same 3-second delay as a busy refusal.
  EXPECT_EQ(writes(*http, 2), std::vector<std::string>{"DELETE sessions/123456789/b"});
  // A lost stream ends what is left, in ascending order, and writes nothing.
  admission.apply({join("c", std::nullopt)});
  events.clear();
  // After endAll the request count stays at 3, which shows it only reports locally: a and c each
  // get peer-left and no database write is made.
  admission.endAll();
  EXPECT_EQ(events, (std::vector<std::string>{"peer-left a", "peer-left c"}));
  EXPECT_TRUE(admission.sessions().empty());
  dispatcher.runUntilIdle();
  EXPECT_EQ(http->requests().size(), 3u);
}

// The same body is sent in pieces of several sizes. The decoded events must not depend on where
// the bytes are cut.
TEST_F(FirebaseStream, TheFirstEventOfAStreamMakesTheChannelReadyWhateverPiecesTheBytesComeIn) {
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
    // A size of 1 cuts inside every CRLF and inside the two- and three-byte UTF-8 characters of
    // the name.
    http->streamChunkBytes = piece;
    streamReply = FakeHttpClient::reply(200, body);
    auto c = make(FirebaseMode::support);
    c->start();
    dispatcher.runUntilIdle();
    // At least five events must exist before indexing. On failure ASSERT ends the test, and the
    // message names the piece size.
    ASSERT_GE(events.size(), 5u) << piece;
    // "ready" follows the keep-alive, the first event. host-ready comes next, then one message per
    // part of the initial put for s1: the viewer record, then toHost/k1.
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 5),
              (std::vector<std::string>{"state connecting", "state ready", "host-ready", "viewer-joined s1", "answer s1"}))
        << piece;
    // messages[0] is host-ready, carrying the default ICE servers. messages[1] is viewer-joined,
    // carrying the viewer's name.
    EXPECT_EQ(messages[0].iceServers, std::optional(FirebaseConfig::defaultIceServers()));
    EXPECT_EQ(messages[1].fromName, std::optional<std::string>("Zo\u00eb \u20ac")) << piece;
    // The stream then ended by itself: everything admitted left, and the next cycle comes a second later.
    EXPECT_EQ(std::vector<std::string>(events.begin() + 5, events.end()),
              (std::vector<std::string>{"peer-left s1", "state offline"}))
        << piece;
    // The next connect cycle starts one virtual second after the stream ended, so events[7] exists
    // only after this advance.
    dispatcher.advance(1s);
    EXPECT_EQ(events.at(7), "state connecting") << piece;
    // Stopping and draining before the next iteration keeps one client's timers from firing into
    // the next iteration's events.
    c->stop();
    dispatcher.runUntilIdle();
  }
}

TEST_F(FirebaseStream, AStreamThatOutgrowsTheReaderEndsTheCycle) {
  // limit is ServerSentEventParser::maxBuffer. Each case exceeds it after a valid first event for
  // "a".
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
    // Bytes arrive in 64 KiB pieces, so the limit is crossed partway through the stream.
    http->streamChunkBytes = 64 * 1024;
    // A terminator and an event for "b" follow the oversized part. The expected events show "b" is
    // never joined, because the cycle has already ended.
    streamReply = FakeHttpClient::reply(200, first + k.rest + "\n\nevent: put\ndata: {\"path\":\"/b\",\"data\":{\"viewer\":{}}}\n\n");
    auto c = make(FirebaseMode::mac);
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

// A cancel event ends the stream and logs its data. auth_revoked ends it with no "Firebase relay"
// line at all. In both cases the later put for "b" is ignored.
TEST_F(FirebaseStream, CancelAndRevokedAuthorisationStopTheEventsThatFollow) {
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
    auto c = make(FirebaseMode::mac);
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

// If the stream cannot be opened, whether by HTTP 401, status 0 or a transport error, the state
// goes straight from connecting to offline, with no ready and no messages. The log names the
// status or the error text.
TEST_F(FirebaseStream, AStreamThatCannotBeOpenedFailsTheCycle) {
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
    auto c = make(FirebaseMode::support);
    c->start();
    dispatcher.runUntilIdle();
    EXPECT_EQ(events, (std::vector<std::string>{"state connecting", "state offline"}));
    EXPECT_TRUE(capture.contains(k.logged)) << k.logged;
    c->stop();
    dispatcher.runUntilIdle();
  }
}
