// The host side of viewer sessions against the local database server over
// real HTTP and server-sent events: claim, host records, the session stream
// and admission.
#include <chrono>
#include <filesystem>
#include <fstream>

#include "Signal/FirebaseClientFixture.h"
#include "Signal/ScriptedViewer.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

// Drives the host side of viewer sessions against the local database server, in virtual time. Each
// test makes a client, starts it and pumps until the fixture's recorded states show ready.
// Messages the host passes to its owner pile up in the fixture's messages list, which has and
// messagesOf filter by type and session. ScriptedViewer plays a viewer by writing session records
// straight into the server's tree. The tests cover claiming the device ID, the host and directory
// records, the online stamps, admission, stream loss, redirects, the server clock and limits on
// names.
class FirebaseSession : public FirebaseClientFixture {
 protected:
  void startReady(Client& c) {
    c.start();
    ASSERT_TRUE(pump([&] { return count(State::ready) >= 1; }));
  }
  std::vector<SignalMessage> messagesOf(const std::string& t) const {
    std::vector<SignalMessage> out;
    for (const auto& m : messages)
      if (m.t == t) out.push_back(m);
    return out;
  }
  bool has(const std::string& t, const std::string& session) const {
    for (const auto& m : messages)
      if (m.t == t && m.session == session) return true;
    return false;
  }
  static double realNowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  json::Value viewerRecord(const json::Value& createdAt = ScriptedViewer::now()) {
    return json::Value{{"createdAt", createdAt}, {"provider", "anonymous"}, {"from", "987654321"}, {"fromName", "Ann"}};
  }
};

}  // namespace

TEST_F(FirebaseSession, AViewerJoinsTalksAndLeaves) {
  auto host = make(Mode::mac);
  startReady(*host);
  ASSERT_FALSE(messages.empty());
  // The first message is host-ready, carrying the default ICE servers, and the first two states
  // are connecting and then ready.
  EXPECT_EQ(messages[0].t, "host-ready");
  EXPECT_EQ(messages[0].iceServers, std::optional(FirebaseConfig::defaultIceServers()));
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0].state, State::connecting);
  EXPECT_EQ(states[1].state, State::ready);

  // The host's records.
  auto record = server.tree("hosts/123456789");
  EXPECT_EQ(record.value("owner", ""), host->account().uid());
  EXPECT_TRUE(record["online"].is_number());
  EXPECT_EQ(record.value("name", ""), "Test host");
  auto directory = server.tree("directory/123456789");
  EXPECT_EQ(directory.value("name", ""), "Test host");
  EXPECT_EQ(directory.value("platform", ""), "linux");
  EXPECT_EQ(directory.value("version", ""), "1.0");
  EXPECT_TRUE(directory["online"].is_number());
  EXPECT_FALSE(directory.value("arch", "").empty());
  EXPECT_FALSE(directory.value("os", "").empty());

  // The account this computer is linked to, signed in with Google: the
  // database lets it state that provider and its e-mail.
  server.set("links/123456789", json::Value{{"email", "ann@example.com"}, {"token", "link-token"}});
  ScriptedViewer viewer(server, "sessions/123456789", server.googleAccount("ann@example.com"));
  auto googleRecord = viewerRecord();
  googleRecord["provider"] = "google.com";
  googleRecord["email"] = "ann@example.com";
  auto sid = viewer.join(googleRecord);
  ASSERT_TRUE(pump([&] { return has("viewer-joined", sid); }));
  // The joined message carries the viewer's provider, e-mail, caller ID and caller name along with
  // the session key.
  auto joined = messagesOf("viewer-joined").at(0);
  SignalMessage expected("viewer-joined");
  expected.session = sid;
  expected.provider = "google.com";
  expected.email = "ann@example.com";
  expected.from = "987654321";
  expected.fromName = "Ann";
  EXPECT_EQ(joined, expected);

  viewer.send(json::Value{{"t", "answer"}, {"sdp", "v=0 answer"}, {"nonce", "viewer-nonce-123"}, {"mode", "temp"}});
  for (int i = 0; i < 3; ++i)
    viewer.send(json::Value{{"t", "ice"}, {"candidate", "candidate:" + std::to_string(i)}, {"sdpMLineIndex", 0}});
  // Six messages: host-ready, viewer-joined, the answer and three ICE candidates.
  ASSERT_TRUE(pump([&] { return messages.size() >= 6; }));
  std::vector<std::string> delivered;
  // Index 2 skips host-ready and viewer-joined; the rest must arrive in the order sent, all tagged
  // with this session.
  for (size_t i = 2; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].session, std::optional(sid));
    delivered.push_back(messages[i].t + (messages[i].candidate ? " " + *messages[i].candidate : ""));
  }
  EXPECT_EQ(delivered, (std::vector<std::string>{"answer", "ice candidate:0", "ice candidate:1", "ice candidate:2"}));
  EXPECT_EQ(messages[2].sdp, std::optional<std::string>("v=0 answer"));
  EXPECT_EQ(messages[2].mode, std::optional<std::string>("temp"));
  // Each delivered message is deleted.
  ASSERT_TRUE(pump([&] { return !viewer.record().contains("toHost") && !host->writesPending(); }));

  // The host answers on the viewer's list.
  SignalMessage offer("offer");
  offer.session = sid;
  offer.sdp = "v=0 offer";
  host->send(offer);
  // The host's offer lands in the viewer's toViewer list as an object keyed by a generated child
  // key.
  ASSERT_TRUE(pump([&] { return viewer.toViewer().is_object(); }));
  EXPECT_EQ(viewer.toViewer().begin().value(), (json::Value{{"t", "offer"}, {"sdp", "v=0 offer"}}));

  viewer.leave();
  ASSERT_TRUE(pump([&] { return has("peer-left", sid); }));
  ASSERT_TRUE(pump([&] { return viewer.record().is_null(); }));
  // Seven messages in total shows that no message was delivered twice.
  EXPECT_EQ(messages.size(), 7u);  // host-ready, joined, 4 messages, peer-left: each once
  EXPECT_EQ(messages.back().t, "peer-left");
}

TEST_F(FirebaseSession, ASecondViewerInSupportModeIsBusy) {
  auto host = make(Mode::support, nullptr, std::nullopt, "555000111");
  startReady(*host);
  // A support host claims shares/<id> instead of hosts/<id>.
  EXPECT_EQ(server.tree("shares/555000111").value("owner", ""), host->account().uid());

  ScriptedViewer first(server, "shareSessions/555000111");
  auto one = first.join(viewerRecord());
  ASSERT_TRUE(pump([&] { return has("viewer-joined", one); }));
  ScriptedViewer second(server, "shareSessions/555000111");
  auto two = second.join(viewerRecord());
  second.send(json::Value{{"t", "answer"}, {"sdp", "v=0"}});
  ASSERT_TRUE(pump([&] { return second.toViewer().is_object() && !host->writesPending(); }));
  // The second viewer's answer draws a busy error written to its own list, and it is never passed
  // to the owner.
  EXPECT_EQ(second.toViewer().begin().value(), (json::Value{{"t", "error"}, {"code", "busy"}}));
  EXPECT_FALSE(second.record().is_null());
  // The refused session record stays for a while and is gone once 3 s of virtual time have passed.
  dispatcher.advance(3s);
  ASSERT_TRUE(pump([&] { return second.record().is_null(); }));
  for (const auto& m : messages) EXPECT_NE(m.session, std::optional(two)) << m.t;
  EXPECT_FALSE(first.record().is_null());
  EXPECT_EQ(messagesOf("viewer-joined").size(), 1u);
}

TEST_F(FirebaseSession, AJoinOlderThanSixtySecondsByTheServerClockIsRemoved) {
  server.admin("config", json::Value{{"clockOffsetMs", -3600000}});  // the server's clock is an hour behind
  auto host = make(Mode::mac);
  startReady(*host);
  ScriptedViewer stale(server, "sessions/123456789");
  // The server clock is an hour behind, so the stale join is 61 s older than server now: real now
  // minus 3 600 000 minus 61 000.
  auto old = stale.join(viewerRecord(realNowMs() - 3600000 - 61000));
  ASSERT_TRUE(pump([&] { return stale.record().is_null(); }));
  ScriptedViewer fresh(server, "sessions/123456789");
  // Five seconds old by the server clock is well inside the 60 s window, so this join is admitted.
  auto sid = fresh.join(viewerRecord(realNowMs() - 3600000 - 5000));
  ASSERT_TRUE(pump([&] { return has("viewer-joined", sid); }));
  for (const auto& m : messages) EXPECT_NE(m.session, std::optional(old)) << m.t;
}

TEST_F(FirebaseSession, ARefusedClaimMovesTheHostToANewID) {
  server.set("hosts/111111111", json::Value{{"owner", "someone-else"}, {"online", 1}});
  std::vector<std::string> issued;
  // The ID source notes the refused ID it is asked to replace and always offers 222222222.
  auto next = [&](const std::string& refused) {
    issued.push_back(refused);
    return std::string("222222222");
  };
  std::vector<std::string> told;
  auto host = make(Mode::mac, nullptr, std::nullopt, "111111111", next,
                   {.identityChanged = [&](const std::string& id) { told.push_back(id); }});
  startReady(*host);
  EXPECT_EQ(issued, std::vector<std::string>{"111111111"});
  EXPECT_EQ(told, std::vector<std::string>{"222222222"});
  EXPECT_EQ(host->deviceId(), "222222222");
  EXPECT_TRUE(log.contains("this Mac's ID 111111111 belongs to someone else; taking another"));
  EXPECT_EQ(server.tree("hosts/222222222").value("owner", ""), host->account().uid());
  EXPECT_EQ(server.tree("hosts/111111111").value("owner", ""), "someone-else");
  // The session stream is opened once, on the new ID only.
  EXPECT_EQ(countRequests("GET sessions/222222222 (stream)"), 1u);

  // A host that already owns its ID writes no claim and hears of no change.
  host->stop();
  dispatcher.runUntilIdle();
  // On the second start the host already owns 222222222, so no claim PUT is written and
  // identityChanged is not called again.
  auto before = countRequests("PUT hosts/222222222");
  host->start();
  ASSERT_TRUE(pump([&] { return count(State::ready) == 2; }));
  EXPECT_EQ(countRequests("PUT hosts/222222222"), before);
  EXPECT_EQ(told.size(), 1u);
}

TEST_F(FirebaseSession, OnlyARefusedHostRecordDrawsANewID) {
  struct Case {
    int status;
    bool drawn;
  } cases[] = {{403, true}, {401, true}, {500, false}, {503, false}};
  int n = 0;
  for (const auto& k : cases) {
    states.clear();
    // Eight copies of a digit followed by 0, a fresh ID per case; the case with n = 0 gives
    // 111111110, and its replacement swaps the last digit for 9, giving 111111119.
    const std::string id = std::string(8, char('1' + n++)) + "0";
    server.fail(json::Value{{"path", "hosts/" + id}, {"method", "PUT"}, {"status", k.status}, {"times", 1}});
    std::vector<std::string> issued;
    auto host = make(Mode::mac, nullptr, std::nullopt, id, [&](const std::string& refused) {
      issued.push_back(refused);
      return id.substr(0, 8) + "9";
    });
    host->start();
    // Only 403 and 401 count as the ID being taken; 500 and 503 are treated as passing failures.
    if (k.drawn) {
      // Refused: another ID in the same cycle.
      ASSERT_TRUE(pump([&] { return count(State::ready) == 1; })) << k.status;
      EXPECT_EQ(issued, std::vector<std::string>{id}) << k.status;
      EXPECT_EQ(host->deviceId(), id.substr(0, 8) + "9");
    } else {
      // Any other failure ends the cycle; the next one claims the same ID.
      ASSERT_TRUE(pump([&] { return count(State::offline) == 1; })) << k.status;
      EXPECT_TRUE(log.contains("Firebase relay: HTTP " + std::to_string(k.status)));
      // The next cycle begins one second after going offline.
      dispatcher.advance(1s);
      ASSERT_TRUE(pump([&] { return count(State::ready) == 1; })) << k.status;
      EXPECT_TRUE(issued.empty()) << k.status;
      EXPECT_EQ(host->deviceId(), id);
    }
    EXPECT_EQ(server.tree("hosts/" + host->deviceId()).value("owner", ""), host->account().uid());
    host->stop();
    dispatcher.runUntilIdle();
  }
}

TEST_F(FirebaseSession, AnnouncingStopsAtItsFirstFailedStep) {
  struct Case {
    Mode mode;
    std::vector<std::string> steps;  // in order; "@" stands for the device ID
  } cases[] = {
      {Mode::mac,
       {"PUT hosts/@/online", "PUT hosts/@/name", "PUT directory/@", "DELETE sessions/@", "DELETE hosts/@/guestUntil"}},
      {Mode::support, {"PUT shares/@", "DELETE shareSessions/@"}},
  };
  int n = 0;
  for (const auto& k : cases) {
    for (size_t failing = 0; failing < k.steps.size(); ++failing) {
      states.clear();
      // A fresh ID for each run: 300000001, 300000002 and so on.
      const std::string id = std::to_string(300000000 + ++n);
      // step is taken by value, so replacing '@' with the ID leaves the case's table unchanged.
      auto line = [&](std::string step) { return step.replace(step.find('@'), 1, id); };
      const auto failed = line(k.steps[failing]);
      const auto space = failed.find(' ');
      server.fail(json::Value{
          {"path", failed.substr(space + 1)}, {"method", failed.substr(0, space)}, {"status", 500}, {"times", 1}});
      auto before = madeLines().size();
      auto host = make(k.mode, nullptr, std::nullopt, id);
      host->start();
      ASSERT_TRUE(pump([&] { return count(State::offline) == 1; })) << failed;
      EXPECT_TRUE(log.contains("Firebase relay: HTTP 500")) << failed;
      EXPECT_EQ(count(State::ready), 0u) << failed;
      std::vector<std::string> made, expected;
      auto lines = madeLines();
      for (size_t i = before; i < lines.size(); ++i)
        if (lines[i] != "GET hosts/" + id + "/owner" && lines[i] != "PUT hosts/" + id) made.push_back(lines[i]);
      // Every step up to and including the failing one was sent, and none after it.
      for (size_t i = 0; i <= failing; ++i) expected.push_back(line(k.steps[i]));
      EXPECT_EQ(made, expected) << failed;
      host->stop();
      dispatcher.runUntilIdle();
    }
  }
}

TEST_F(FirebaseSession, FiveRefusedClaimsEndTheCycleAndTheNextCycleClaimsTheSixthID) {
  for (int i = 1; i <= 5; ++i)
    server.set("hosts/" + std::string(9, char('0' + i)), json::Value{{"owner", "someone-else"}});
  int drawn = 1;
  // drawn starts at 1, so the IDs drawn are 222222222, 333333333 and so on; the start ID plus four
  // draws are all owned by someone else.
  auto next = [&](const std::string&) { return std::string(9, char('0' + ++drawn)); };
  std::vector<std::string> told;
  auto host = make(Mode::mac, nullptr, std::nullopt, "111111111", next,
                   {.identityChanged = [&](const std::string& id) { told.push_back(id); }});
  host->start();
  ASSERT_TRUE(pump([&] { return count(State::offline) == 1; }));
  EXPECT_TRUE(log.contains("Firebase relay: could not get an ID for this Mac"));
  // After the fifth refusal a sixth ID, 666666666, has been drawn but not claimed, so the owner is
  // not told yet.
  EXPECT_EQ(host->deviceId(), "666666666");
  EXPECT_TRUE(told.empty());
  dispatcher.advance(1s);
  ASSERT_TRUE(pump([&] { return count(State::ready) == 1; }));
  EXPECT_EQ(host->deviceId(), "666666666");
  // The next cycle claims 666666666, and only then is the owner told.
  EXPECT_EQ(told, std::vector<std::string>{"666666666"});  // the owner learns the ID it uses
}

TEST_F(FirebaseSession, AStreamLossEndsEverySessionInOrderAndTheNextCycleStartsClean) {
  auto host = make(Mode::mac);
  startReady(*host);
  ScriptedViewer b(server, "sessions/123456789");
  b.join(viewerRecord(), "b");
  ASSERT_TRUE(pump([&] { return has("viewer-joined", "b"); }));
  ScriptedViewer a(server, "sessions/123456789");
  a.join(viewerRecord(), "a");
  ASSERT_TRUE(pump([&] { return has("viewer-joined", "a"); }));
  messages.clear();
  states.clear();
  server.admin("close-streams", json::Value::object());
  ASSERT_TRUE(pump([&] { return count(State::offline) == 1; }));
  // Losing the stream sends one peer-left for each admitted session, a before b, and clears the
  // admitted set.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].t, "peer-left");
  EXPECT_EQ(messages[0].session, std::optional<std::string>("a"));
  EXPECT_EQ(messages[1].session, std::optional<std::string>("b"));
  EXPECT_TRUE(host->admittedSessions().empty());
  double offlineAt = states.back().atMs;
  dispatcher.advance(1s);
  ASSERT_TRUE(pump([&] { return count(State::ready) == 1; }));
  // states[0] is offline; the reconnecting state comes exactly 1000 ms of virtual time later.
  EXPECT_DOUBLE_EQ(states[1].atMs - offlineAt, 1000.0);
  EXPECT_EQ(states[1].state, State::connecting);
  // The new cycle deleted the old session tree.
  EXPECT_TRUE(server.tree("sessions/123456789").is_null());
}

TEST_F(FirebaseSession, RevokedAuthorisationEndsTheStreamWithoutAnError) {
  auto host = make(Mode::mac);
  startReady(*host);
  // Revoking the uid's authorisation makes the server close the stream.
  server.admin("expire", json::Value{{"uid", host->account().uid()}});
  ASSERT_TRUE(pump([&] { return count(State::offline) == 1; }));
  EXPECT_FALSE(log.contains("Firebase relay: "));
  dispatcher.advance(1s);
  ASSERT_TRUE(pump([&] { return count(State::ready) == 2; }));
  // Across both cycles the only sign-in requests are one sign-up and one token request.
  EXPECT_EQ(signInLines(), (std::vector<std::string>{"POST accounts:signUp", "POST token"}));
}

TEST_F(FirebaseSession, TheStreamAndTheWritesFollowARedirect) {
  // The database moves the stream and a write to another server (here: the
  // same one) with a 307.
  server.redirect(json::Value{{"path", "sessions/123456789"}, {"method", "GET"}, {"times", 1}});
  server.redirect(json::Value{{"path", "hosts/123456789/online"}, {"method", "PUT"}, {"times", 1}});
  auto host = make(Mode::mac);
  startReady(*host);
  EXPECT_EQ(count(State::offline), 0u);
  // Each redirected request shows up twice: once at the first address and once after following the
  // 307.
  EXPECT_EQ(countRequests("GET sessions/123456789 (stream)"), 2u);
  EXPECT_EQ(countRequests("PUT hosts/123456789/online"), 2u);
  EXPECT_TRUE(server.tree("hosts/123456789/online").is_number());
  // A non-zero offset shows the redirected write's reply reached the clock measurement.
  EXPECT_NE(host->serverClock().offsetMs(), 0.0);  // the reply came through
  ScriptedViewer viewer(server, "sessions/123456789");
  auto sid = viewer.join(viewerRecord());
  ASSERT_TRUE(pump([&] { return has("viewer-joined", sid); }));
}

TEST_F(FirebaseSession, AStreamRefusedOnOpeningIsRetried) {
  server.fail(json::Value{{"path", "sessions/123456789"}, {"method", "GET"}, {"status", 401}, {"times", 1}});
  auto host = make(Mode::mac);
  host->start();
  ASSERT_TRUE(pump([&] { return count(State::offline) == 1; }));
  EXPECT_TRUE(log.contains("Firebase relay: HTTP 401"));
  EXPECT_EQ(count(State::ready), 0u);
  dispatcher.advance(1s);
  ASSERT_TRUE(pump([&] { return count(State::ready) == 1; }));
}

// After 2699 s of virtual time the stream still delivers bytes; by 2701 s its life is over and the
// next byte closes it.
TEST_F(FirebaseSession, TheStreamEndsAfterItsLifeWithTheNextByte) {
  auto host = make(Mode::mac);
  startReady(*host);
  // Bytes until the end of its life are read (undated joins are never stale).
  dispatcher.advance(2699s);
  server.set("sessions/123456789/early/viewer", json::Value{{"provider", "anonymous"}});
  ASSERT_TRUE(pump([&] { return has("viewer-joined", "early"); }));
  EXPECT_EQ(count(State::offline), 0u);
  // The first byte after it ends the stream in an orderly way, unread.
  dispatcher.advance(2s);
  server.set("sessions/123456789/late/viewer", json::Value{{"provider", "anonymous"}});
  ASSERT_TRUE(pump([&] { return count(State::offline) == 1; }));
  EXPECT_FALSE(has("viewer-joined", "late"));
  // Ending the stream ends the session that was admitted before it.
  EXPECT_TRUE(has("peer-left", "early"));
  EXPECT_FALSE(log.contains("Firebase relay: "));
  dispatcher.advance(1s);
  ASSERT_TRUE(pump([&] { return count(State::ready) == 2; }));
}

TEST_F(FirebaseSession, TheStreamsIdleLimitOutlastsTwoKeepAlivesOfTheServer) {
  auto host = make(Mode::mac);
  startReady(*host);
  auto keepAliveMs = server.adminGet("state")["config"].value("keepAliveMs", 0.0);
  ASSERT_GT(keepAliveMs, 0.0);
  const HttpRequest* stream = nullptr;
  auto made = http->made();
  for (const auto& m : made)
    if (m.stream) stream = &m.request;
  ASSERT_TRUE(stream);
  // The request's time-out is the longest silence the stream survives.
  double idleMs = std::chrono::duration<double, std::milli>(stream->timeout).count();
  EXPECT_GE(idleMs, 2 * keepAliveMs);
}

TEST_F(FirebaseSession, MacHostsStampTheirRecordsEveryThirtySecondsAndSharesDoNot) {
  auto host = make(Mode::mac);
  startReady(*host);
  auto made = [&](const std::string& line) {
    auto lines = madeLines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  };
  EXPECT_EQ(made("PUT hosts/123456789/online"), 1u);
  // A stamp due by now has been asked for the moment the clock moved.
  dispatcher.advance(29s);
  EXPECT_EQ(made("PUT hosts/123456789/online"), 1u);
  dispatcher.advance(1s);
  EXPECT_EQ(made("PUT hosts/123456789/online"), 2u);
  // The next stamp is due 30 s after this one's writes are answered.
  ASSERT_TRUE(pump([&] { return made("PUT directory/123456789/online") == 1 && http->allAnswered(); }));
  dispatcher.advance(29s);
  EXPECT_EQ(made("PUT hosts/123456789/online"), 2u);
  dispatcher.advance(1s);
  EXPECT_EQ(made("PUT hosts/123456789/online"), 3u);
  ASSERT_TRUE(pump([&] { return countRequests("PUT directory/123456789/online") == 2; }));

  host->stop();
  dispatcher.runUntilIdle();
  auto share = make(Mode::support, nullptr, std::nullopt, "555000111");
  share->start();
  ASSERT_TRUE(pump([&] { return count(State::ready) == 2; }));
  auto before = madeLines().size();
  // A support host makes no requests in 90 s of idle time: shares are not stamped.
  dispatcher.advance(90s);
  auto lines = madeLines();
  for (size_t i = before; i < lines.size(); ++i) ADD_FAILURE() << "unexpected " << lines[i];
}

TEST_F(FirebaseSession, TheServerClockOffsetIsMeasuredFromTheFirstWrite) {
  server.admin("config", json::Value{{"clockOffsetMs", 5000}});
  for (auto mode : {Mode::mac, Mode::support}) {
    states.clear();
    auto host = make(mode, nullptr, std::nullopt, mode == Mode::mac ? "123456789" : "555000111");
    startReady(*host);
    // The expected offset is the server's clock (real now plus 5000 ms) minus the virtual wall
    // clock, with 1.5 s of tolerance for the round trip.
    double expected = realNowMs() + 5000 - dispatcher.wallClock().nowMs();
    EXPECT_NEAR(host->serverClock().offsetMs(), expected, 1500) << toString(mode);
    host->stop();
    dispatcher.runUntilIdle();
  }
  // The share opens closed: its window ends at the time of the write.
  auto until = server.tree("shares/555000111/until");
  ASSERT_TRUE(until.is_number());
  EXPECT_NEAR(until.get<double>(), realNowMs() + 5000, 3000);
}

TEST_F(FirebaseSession, ALegacyRetiredIDIsCleanedUpAndAnyOtherLeftAlone) {
  const auto& dir = identityFolder.path();
  struct Case {
    std::string retired;
    bool cleaned;
    std::string deviceId;
  } cases[] = {{"0123456789ab", true, "123456789"}, {"987654321", false, "234567891"}};
  for (const auto& k : cases) {
    states.clear();
    { std::ofstream(dir / "device-id.retired") << k.retired << "\n"; }
    server.set("directory/" + k.retired, json::Value{{"name", "old"}});
    server.set("sessions/" + k.retired + "/s1/viewer", json::Value{{"createdAt", 1}});
    auto host = make(Client::Settings{config(), k.deviceId, "Test host", Mode::mac, "linux", "1.0"},
                     {.http = http, .identityDirectory = dir});
    startReady(*host);
    EXPECT_EQ(server.tree("directory/" + k.retired).is_null(), k.cleaned) << k.retired;
    EXPECT_EQ(server.tree("sessions/" + k.retired).is_null(), k.cleaned) << k.retired;
    EXPECT_EQ(std::filesystem::exists(dir / "device-id.retired"), !k.cleaned) << k.retired;
    host->stop();
    dispatcher.runUntilIdle();
  }
}

TEST_F(FirebaseSession, NamesAndVersionsAreCutToTheirLimits) {
  auto c = make(Client::Settings{config(), "123456789", std::string(70, 'n'), Mode::mac, std::string(20, 'p'),
                                 std::string(20, 'v')},
                {.http = http});
  c->start();
  ASSERT_TRUE(pump([&] { return count(State::ready) == 1; }));
  auto directory = server.tree("directory/123456789");
  // The name is cut to 64 characters and the platform and version to 16.
  EXPECT_EQ(directory.value("name", ""), std::string(64, 'n'));
  EXPECT_EQ(directory.value("platform", ""), std::string(16, 'p'));
  EXPECT_EQ(directory.value("version", ""), std::string(16, 'v'));
  EXPECT_EQ(server.tree("hosts/123456789/name"), json::Value(std::string(64, 'n')));
  c->stop();
  dispatcher.runUntilIdle();

  auto unnamed = make(Client::Settings{config(), "222333444", "", Mode::mac, "linux", ""}, {.http = http});
  unnamed->start();
  ASSERT_TRUE(pump([&] { return count(State::ready) == 2; }));
  directory = server.tree("directory/222333444");
  // An empty name is shown as "Mac" in the directory, and no name is written under hosts; an empty
  // version leaves the version key out.
  EXPECT_EQ(directory.value("name", ""), "Mac");
  EXPECT_FALSE(directory.contains("version"));
  EXPECT_EQ(countRequests("PUT hosts/222333444/name"), 0u);
  EXPECT_FALSE(server.tree("hosts/222333444").contains("name"));
  unnamed->stop();
  dispatcher.runUntilIdle();
}
