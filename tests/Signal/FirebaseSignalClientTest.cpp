// The Firebase client against the local database server over real HTTP, in
// virtual time.
#include "Signal/FirebaseClientFixture.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

// Adds two start-up helpers on top of the shared fixture, which supplies the local database
// server, the virtual-time dispatcher, the recorded states and the request log.
class FirebaseClient : public FirebaseClientFixture {
 protected:
  // Starts the client, waits for its first sign-in and stops the run loop
  // again: the ID token stays, and writes go on.
  void startSignedIn(Client& c) {
    c.start();
    ASSERT_TRUE(pump([&] { return !c.account().idToken().empty(); }));
    c.stop();
    // Lets the work queued by the stop run, so the test goes on from an idle client.
    dispatcher.runUntilIdle();
  }
  // Starts the client and lets the viewer sessions join through the
  // database (undated, so never stale) until the host has admitted them.
  void startWithViewers(Client& c, const std::vector<std::string>& sessions) {
    c.start();
    // At least one, not exactly one, because a client made earlier in the same test may already
    // have reported ready.
    ASSERT_TRUE(pump([&] { return count(State::ready) >= 1; }));
    for (const auto& session : sessions)
      server.set("sessions/" + c.deviceId() + "/" + session + "/viewer", json::Value{{"provider", "anonymous"}});
    // Admission is complete only when the admitted set has as many members as sessions were
    // written.
    ASSERT_TRUE(pump([&] { return c.admittedSessions().size() == sessions.size(); }));
  }
};

// Reads the credentials the client saved in the fake secret store, and answers empty credentials
// when the item is missing or does not decode, so a comparison against a real uid then fails.
AnonymousCredentials storedCredentials(FakeSecretStore& store) {
  auto text = store.text(AnonymousCredentialStore::item);
  if (!text) return {};
  return json::decode<AnonymousCredentials>(*text).value_or(AnonymousCredentials{});
}

}  // namespace

TEST_F(FirebaseClient, SignsUpOnceThenRefreshesTheSameAccount) {
  auto store = std::make_shared<FakeSecretStore>();
  auto c = make(Mode::mac, store);
  c->start();
  c->start();  // a second start while running does nothing
  // Exactly one ready state and one sign-up line show that the second start began no second cycle.
  ASSERT_TRUE(pump([&] { return count(State::ready) == 1; }));
  EXPECT_EQ(signInLines(), std::vector<std::string>{"POST accounts:signUp"});
  auto uid = c->account().uid();
  auto firstToken = c->account().idToken();
  ASSERT_FALSE(uid.empty());
  auto stored = storedCredentials(*store);
  EXPECT_EQ(stored.uid, uid);
  EXPECT_EQ(stored.refreshToken, c->account().refreshToken());
  EXPECT_EQ(stored.database, server.baseURL());

  // The next cycle refreshes the account held in memory.
  server.admin("close-streams", json::Value::object());
  ASSERT_TRUE(pump([&] { return count(State::offline) == 1; }));
  dispatcher.advance(1s);
  ASSERT_TRUE(pump([&] { return count(State::ready) == 2; }));
  // The second cycle refreshes with the token held in memory instead of signing up again.
  EXPECT_EQ(signInLines(), (std::vector<std::string>{"POST accounts:signUp", "POST token"}));
  EXPECT_EQ(c->account().uid(), uid);
  // Same uid but a fresh ID token, so the refresh really went to the server.
  EXPECT_NE(c->account().idToken(), firstToken);

  // A new client with the same store refreshes the stored account at once.
  c->stop();
  dispatcher.runUntilIdle();
  // A fresh client finds the refresh token in the shared store and goes straight to "POST token",
  // with no sign-up.
  auto again = make(Mode::mac, store);
  again->start();
  ASSERT_TRUE(pump([&] { return count(State::ready) == 3; }));
  EXPECT_EQ(signInLines(), (std::vector<std::string>{"POST accounts:signUp", "POST token", "POST token"}));
  EXPECT_EQ(again->account().uid(), uid);
}

TEST_F(FirebaseClient, RefusedRefreshMakesExactlyOneNewAccount) {
  auto old = server.signUp();
  usedSecret(old.refreshToken);
  usedSecret(old.idToken);
  // Revoking the account makes the server refuse the stored refresh token.
  server.admin("revoke", json::Value{{"uid", old.uid}});
  auto store = std::make_shared<FakeSecretStore>();
  store->setText(AnonymousCredentialStore::item,
                 *json::encode(AnonymousCredentials{old.refreshToken, old.uid, server.baseURL()}));
  auto c = make(Mode::mac, store);
  c->start();
  ASSERT_TRUE(pump([&] { return count(State::ready) == 1; }));
  // After the test's own sign-up, the client tries the refused refresh once and then signs up
  // exactly once, with no second refresh attempt or repeat sign-up.
  EXPECT_EQ(signInLines(),
            (std::vector<std::string>{"POST accounts:signUp", "POST token", "POST accounts:signUp"}));  // the first is ours
  EXPECT_FALSE(c->account().idToken().empty());
  EXPECT_NE(c->account().uid(), old.uid);
  // The new account replaces the refused one in the store.
  EXPECT_EQ(storedCredentials(*store).uid, c->account().uid());
}

TEST_F(FirebaseClient, AnAuthBaseEndingInASlashReachesBothServices) {
  auto cfg = config();
  // The trailing slash must not spoil either endpoint: the sign-in lines match those of the plain
  // address.
  cfg.authBase = *Url::parse(server.authBase() + "/");
  auto c = make(Mode::mac, nullptr, cfg);
  c->start();
  ASSERT_TRUE(pump([&] { return count(State::ready) == 1; }));
  server.admin("close-streams", json::Value::object());
  ASSERT_TRUE(pump([&] { return count(State::offline) == 1; }));
  dispatcher.advance(1s);
  ASSERT_TRUE(pump([&] { return count(State::ready) == 2; }));
  EXPECT_EQ(signInLines(), (std::vector<std::string>{"POST accounts:signUp", "POST token"}));
}

TEST_F(FirebaseClient, AnUnknownApiKeyKeepsTheStoredAccountAndIsRetried) {
  auto account = server.signUp();
  usedSecret(account.refreshToken);
  usedSecret(account.idToken);
  auto store = std::make_shared<FakeSecretStore>();
  store->setText(AnonymousCredentialStore::item,
                 *json::encode(AnonymousCredentials{account.refreshToken, account.uid, server.baseURL()}));
  // With only another key accepted, the refresh fails on the key rather than on the account.
  server.admin("config", json::Value{{"apiKeys", json::Value::array({"another-key"})}});
  auto c = make(Mode::mac, store);
  c->start();
  ASSERT_TRUE(pump([&] { return count(State::offline) == 1; }));
  EXPECT_TRUE(log.contains("Firebase relay: API key not valid. Please pass a valid API key."));
  // Unlike a refused refresh, a bad key leaves the stored account in place.
  EXPECT_EQ(storedCredentials(*store).uid, account.uid);

  server.admin("config", json::Value{{"apiKeys", json::Value::array({"test-key"})}});
  // After the one-second back-off the retry uses the restored key and refreshes the same account.
  dispatcher.advance(1s);
  ASSERT_TRUE(pump([&] { return count(State::ready) == 1; }));
  EXPECT_EQ(c->account().uid(), account.uid);
  EXPECT_EQ(signInLines(), (std::vector<std::string>{"POST accounts:signUp", "POST token", "POST token"}));  // the first is ours
}

TEST_F(FirebaseClient, RefusedSavedPasswordStopsTheClientForGood) {
  // Creates one enabled and one disabled email account; the cases try a wrong password, an unknown
  // email and the disabled account.
  server.admin("accounts", json::Value{{"email", "host@example.com"}, {"password", "the-right-password-1"}});
  server.admin("accounts", json::Value{{"email", "off@example.com"}, {"password", "the-right-password-1"}, {"disabled", true}});
  struct Case {
    const char* email;
    const char* password;
    const char* reason;
  } cases[] = {{"host@example.com", "a-wrong-password-12", "INVALID_PASSWORD"},
               {"nobody@example.com", "the-right-password-1", "EMAIL_NOT_FOUND"},
               {"off@example.com", "the-right-password-1", "USER_DISABLED"}};
  for (const auto& k : cases) {
    // Cleared per case so the connecting count below covers this client only.
    states.clear();
    int revoked = 0;
    auto c = make(Mode::mac, nullptr, config(k.email, k.password), "123456789", nullptr,
                  {.credentialsRevoked = [&] {
                    ++revoked;
                    EXPECT_EQ(states.back().state, State::offline);  // offline comes first
                  }});
    c->start();
    ASSERT_TRUE(pump([&] { return revoked == 1; })) << k.reason;
    EXPECT_TRUE(log.contains(std::string("Firebase relay: the saved setup code was refused (") + k.reason))
        << k.reason;
    auto before = madeLines().size();
    // 120 s covers the back-off waits 1, 2, 4, 8, 16 and 30 s (61 s in all), so any cycle still
    // scheduled would have made requests.
    dispatcher.advance(120s);
    EXPECT_EQ(madeLines().size(), before) << "no further cycle after " << k.reason;
    // A single connecting state: the refusal ended the client after its first attempt.
    EXPECT_EQ(count(State::connecting), 1u);
  }

  // The right password signs in and leaves the anonymous fields alone.
  auto good = make(Mode::mac, nullptr, config("host@example.com", "the-right-password-1"));
  good->start();
  ASSERT_TRUE(pump([&] { return !good->account().idToken().empty(); }));
  // Password sign-in fills only the ID token; the anonymous refresh token and uid stay empty, and
  // no sign-up is made.
  EXPECT_TRUE(good->account().refreshToken().empty());
  EXPECT_TRUE(good->account().uid().empty());
  EXPECT_EQ(countRequests("POST accounts:signUp"), 0u);
}

TEST_F(FirebaseClient, FailedCyclesBackOffOneTwoFourUpToThirtySeconds) {
  // With no "times" member the 503 holds for every cycle, so each one fails.
  server.fail(json::Value{{"path", "accounts:signUp"}, {"status", 503}});
  auto c = make(Mode::support);
  c->start();
  // Waits double from 1 s: 1, 2, 4, 8, 16; the next doubling, 32, exceeds 30 s, so every later
  // wait is 30.
  const int waits[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (size_t i = 0; i < std::size(waits); ++i) {
    ASSERT_TRUE(pump([&] { return count(State::offline) == i + 1; })) << "cycle " << i;
    ASSERT_EQ(count(State::connecting), i + 1);
    // One millisecond short of the wait starts no cycle and the last millisecond does, so each
    // wait is exact to the millisecond.
    dispatcher.advance(std::chrono::seconds(waits[i]) - 1ms);
    EXPECT_EQ(count(State::connecting), i + 1) << "too early after cycle " << i;
    dispatcher.advance(1ms);
    EXPECT_EQ(count(State::connecting), i + 2) << "no retry " << waits[i] << " s after cycle " << i;
  }
  EXPECT_TRUE(log.contains("Firebase relay: "));
}

TEST_F(FirebaseClient, StopDuringSignInReportsOfflineAndEndsTheLoop) {
  // The server holds the sign-up unanswered; the pump waits until it reports the held request, so
  // the stop lands mid-sign-in.
  server.admin("stall", json::Value{{"path", "accounts:signUp"}});
  auto c = make(Mode::support);
  c->start();
  ASSERT_TRUE(pump([&] {
    auto state = server.adminGet("state");
    return state.contains("held") && !state["held"].empty();
  }));
  c->stop();
  dispatcher.runUntilIdle();
  // Only connecting then offline: the stopped cycle never reaches ready.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].state, State::connecting);
  EXPECT_EQ(states[1].state, State::offline);
  // The held sign-up is answered after all, to a client that no longer asks.
  server.admin("release", json::Value::object());
  ASSERT_TRUE(pump([&] {
    auto log = server.requests();
    return !log.empty() && log.back().value("status", 0) == 200;
  }));
  // 60 s is past several back-off waits, yet no state, no second request and no token appear, so
  // the late reply is ignored.
  dispatcher.advance(60s);
  EXPECT_EQ(states.size(), 2u);
  EXPECT_EQ(http->made().size(), 1u);
  EXPECT_TRUE(c->account().idToken().empty());
}

TEST_F(FirebaseClient, WritesKeepTheirOrderAndCarryOnlyTheListedMembers) {
  auto c = make(Mode::mac);
  startWithViewers(*c, {"s1"});

  SignalMessage offer("offer");
  offer.session = "s1";
  offer.sdp = "v=0 offer";
  offer.nonce = "host-nonce-0123456789";
  offer.pairing = true;
  // The ICE servers, name, seconds, proof and from are set but must not appear in the written
  // offer body below.
  offer.iceServers = FirebaseConfig::defaultIceServers();
  offer.name = "not sent";
  offer.seconds = 5;
  offer.proof = "not sent";
  offer.from = "not sent";
  c->send(offer);
  for (int i = 0; i < 3; ++i) {
    SignalMessage ice("ice");
    ice.session = "s1";
    ice.candidate = "candidate:" + std::to_string(i);
    ice.sdpMid = "0";
    ice.sdpMLineIndex = i;
    c->send(ice);
  }
  SignalMessage notice("notice");
  notice.session = "s1";
  notice.code = "auth-failed";
  c->send(notice);
  // Sent after the notice so that dropping it cannot be mistaken for the end of the chain.
  SignalMessage stray("ice");  // not admitted: never written
  stray.session = "s2";
  stray.candidate = "candidate:x";
  c->send(stray);
  dispatcher.runUntilIdle();
  pumpWrites(*c);

  auto list = server.tree("sessions/123456789/s1/toViewer");
  ASSERT_TRUE(list.is_object());
  std::vector<json::Value> bodies;
  for (const auto& [key, value] : list.items()) bodies.push_back(value);  // keys sort by creation
  // Five bodies: the offer, three ICE candidates and the notice; the stray message adds none.
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[0], (json::Value{{"t", "offer"}, {"sdp", "v=0 offer"}, {"nonce", "host-nonce-0123456789"}, {"pairing", true}}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bodies[1 + i], (json::Value{{"t", "ice"}, {"candidate", "candidate:" + std::to_string(i)}, {"sdpMid", "0"},
                                          {"sdpMLineIndex", i}}));
  }
  EXPECT_EQ(bodies[4], (json::Value{{"t", "notice"}, {"code", "auth-failed"}}));
  // Not even a request path names s2, so the stray message was dropped before any write.
  for (const auto& line : requestLines()) EXPECT_EQ(line.find("s2"), std::string::npos) << line;
}

TEST_F(FirebaseClient, DropSaysPeerLeftAndDeletesThreeSecondsLaterWithoutHoldingBackLaterWrites) {
  auto c = make(Mode::mac);
  startWithViewers(*c, {"s1", "s2"});
  // Messages heard before the drop, so the check at the end looks only at later ones.
  const size_t heard = messages.size();

  SignalMessage drop("drop-viewer");
  drop.session = "s1";
  // The drop writes a peer-left notice to s1 at once and deletes s1's record three seconds later.
  c->send(drop);
  SignalMessage offer("offer");  // appended right after the drop
  offer.session = "s2";
  offer.sdp = "v=0";
  c->send(offer);
  SignalMessage late("ice");  // the dropped session takes no more writes
  late.session = "s1";
  late.candidate = "candidate:late";
  c->send(late);
  dispatcher.runUntilIdle();
  // s1 leaves the admitted set as soon as the drop is handled, which is why the late ICE message
  // is never written.
  EXPECT_EQ(c->admittedSessions(), std::set<std::string>{"s2"});
  pumpWrites(*c);

  EXPECT_EQ(countRequests("POST sessions/123456789/s1/toViewer"), 1u);
  // The s2 offer was written before the delay ran out, so the pending delete does not block the
  // write chain.
  EXPECT_EQ(countRequests("POST sessions/123456789/s2/toViewer"), 1u);  // not held back by the 3 s wait
  EXPECT_EQ(countRequests("DELETE sessions/123456789/s1"), 0u);
  auto toViewer = server.tree("sessions/123456789/s1/toViewer");
  ASSERT_EQ(toViewer.size(), 1u);
  EXPECT_EQ(toViewer.begin().value(), (json::Value{{"t", "peer-left"}}));

  // At 2999 ms nothing is queued; the delete is written only once the full 3000 ms has passed.
  dispatcher.advance(2999ms);
  EXPECT_FALSE(c->writesPending());
  dispatcher.advance(1ms);
  pumpWrites(*c);
  auto lines = requestLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "DELETE sessions/123456789/s1");
  EXPECT_TRUE(server.tree("sessions/123456789/s1").is_null());
  // Deleting s1's record must not come back to the host as a message about s1.
  for (size_t i = heard; i < messages.size(); ++i)
    EXPECT_NE(messages[i].session, std::optional<std::string>("s1")) << messages[i].t;  // the host's own doing
}

TEST_F(FirebaseClient, WindowsAreWrittenOnTheServerClock) {
  server.admin("config", json::Value{{"clockOffsetMs", 5000}});
  auto mac = make(Mode::mac);
  mac->start();
  ASSERT_TRUE(pump([&] { return count(State::ready) == 1; }));
  // The server's clock is 5 s ahead; a local time with a fraction of a
  // millisecond shows that nothing is rounded.
  const double realOffset = std::chrono::duration<double, std::milli>(
      std::chrono::system_clock::now().time_since_epoch()).count() - dispatcher.wallClock().nowMs();
  EXPECT_NEAR(mac->serverClock().offsetMs(), realOffset + 5000, 1500);
  // 250 µs puts a fractional millisecond on the clock, which the exact comparisons below would
  // expose if anything were rounded.
  dispatcher.advance(250us);
  struct Case {
    const char* t;
    std::optional<int64_t> seconds;
    const char* path;
    std::optional<double> window;  // nothing: deleted
  } cases[] = {
      {"pairing-open", std::nullopt, "hosts/123456789/pairingUntil", 120000},
      {"pairing-open", 0, "hosts/123456789/pairingUntil", 1000},
      {"pairing-open", -7, "hosts/123456789/pairingUntil", 1000},
      {"pairing-open", 301, "hosts/123456789/pairingUntil", 300000},
      {"pairing-open", 42, "hosts/123456789/pairingUntil", 42000},
      {"pairing-closed", std::nullopt, "hosts/123456789/pairingUntil", std::nullopt},
      {"guest-open", std::nullopt, "hosts/123456789/guestUntil", 600000},
      {"guest-open", 5000, "hosts/123456789/guestUntil", 900000},
      {"guest-closed", std::nullopt, "hosts/123456789/guestUntil", std::nullopt},
  };
  for (const auto& k : cases) {
    SignalMessage m(k.t);
    m.seconds = k.seconds;
    // Read before sending, with no time advanced before the write, so the stored value must equal
    // now plus the window exactly.
    double now = mac->serverClock().nowMs();
    mac->send(m);
    dispatcher.runUntilIdle();
    pumpWrites(*mac);
    auto value = server.tree(k.path);
    if (k.window) {
      ASSERT_TRUE(value.is_number()) << k.t << " " << value.dump();
      EXPECT_DOUBLE_EQ(value.get<double>(), now + *k.window) << k.t;
    } else {
      EXPECT_TRUE(value.is_null()) << k.t;
    }
    // 10 ms between cases gives each case its own timestamp.
    dispatcher.advance(10ms);
  }

  // Support mode: the share's window; pairing is not a support matter.
  server.admin("config", json::Value{{"clockOffsetMs", -2000}});
  // A support client with code 555666777 against a server clock 2 s behind.
  auto support = make(Mode::support, nullptr, std::nullopt, "555666777");
  support->start();
  ASSERT_TRUE(pump([&] { return count(State::ready) == 2; }));
  EXPECT_NEAR(support->serverClock().offsetMs(), realOffset - 2000, 1500);
  SignalMessage open("guest-open");
  open.seconds = 60;
  double now = support->serverClock().nowMs();
  support->send(open);
  support->send(SignalMessage("pairing-open"));
  dispatcher.runUntilIdle();
  pumpWrites(*support);
  EXPECT_DOUBLE_EQ(server.tree("shares/555666777/until").get<double>(), now + 60000);
  // pairing-open is ignored in support mode: no PUT to the pairing window.
  EXPECT_EQ(countRequests("PUT hosts/555666777/pairingUntil"), 0u);
  support->send(SignalMessage("guest-closed"));
  dispatcher.runUntilIdle();
  pumpWrites(*support);
  auto share = server.tree("shares/555666777");
  EXPECT_EQ(share.value("owner", ""), support->account().uid());  // the share stays
  // Closing the guest window keeps the share and sets its end one second before the time read
  // above, rather than deleting it.
  EXPECT_DOUBLE_EQ(share["until"].get<double>(), now - 1000);
}

TEST_F(FirebaseClient, CapabilityTokens) {
  auto c = make(Mode::mac);
  startSignedIn(*c);
  auto token = c->mintViewerToken("credential-1");
  ASSERT_TRUE(token);
  // 43 characters is the unpadded base64url length of 32 bytes, and every character is in that
  // alphabet.
  EXPECT_EQ(token->size(), 43u);
  EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // Minting again for the same credential gives a different token.
  EXPECT_NE(c->mintViewerToken("credential-1"), token);
  dispatcher.runUntilIdle();
  pumpWrites(*c);
  EXPECT_EQ(server.tree("hosts/123456789/caps/" + *token), json::Value(true));

  auto before = server.requests().size();
  // A 19-character token, a 31-character one ending in '!' and a 65-character one are each refused
  // without any request.
  c->revokeViewerToken(std::string(19, 'a'));
  c->revokeViewerToken(std::string(30, 'a') + "!");
  c->revokeViewerToken(std::string(65, 'a'));
  dispatcher.runUntilIdle();
  pumpWrites(*c);
  EXPECT_EQ(server.requests().size(), before);
  c->revokeViewerToken(*token);
  dispatcher.runUntilIdle();
  pumpWrites(*c);
  EXPECT_TRUE(server.tree("hosts/123456789/caps/" + *token).is_null());
}

TEST_F(FirebaseClient, FailedChainedWriteIsLoggedAndTheChainGoesOn) {
  auto c = make(Mode::mac);
  startSignedIn(*c);
  // Only the first write to the guest window fails, with 401.
  server.fail(json::Value{{"path", "hosts/123456789/guestUntil"}, {"status", 401}, {"times", 1}});
  c->send(SignalMessage("guest-open"));
  c->send(SignalMessage("pairing-open"));
  dispatcher.runUntilIdle();
  pumpWrites(*c);
  EXPECT_TRUE(log.contains("Firebase relay write failed: HTTP 401"));
  // The pairing write queued after the failed one still reaches the server.
  EXPECT_TRUE(server.tree("hosts/123456789/pairingUntil").is_number());
}

TEST_F(FirebaseClient, CloseDeletesTheShareSessionsThenTheShare) {
  // Before any sign-in: nothing to delete.
  auto early = make(Mode::support, nullptr, std::nullopt, "111222333");
  bool closed = false;
  // Closing a client that never signed in only reports offline and makes no request.
  early->close([&] { closed = true; });
  ASSERT_TRUE(pump([&] { return closed; }));
  EXPECT_TRUE(server.requests().empty());
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].state, State::offline);

  auto c = make(Mode::support, nullptr, std::nullopt, "444555666");
  startSignedIn(*c);
  server.set("shares/444555666", json::Value{{"owner", c->account().uid()}, {"until", 1}});
  server.set("shareSessions/444555666/s1/viewer", json::Value{{"createdAt", 1}});
  // The first DELETE of the share's sessions fails with 500, yet close goes on to delete the
  // share.
  server.fail(json::Value{{"path", "shareSessions/444555666"}, {"method", "DELETE"}, {"status", 500}, {"times", 1}});
  auto before = server.requests().size();
  closed = false;
  c->close([&] { closed = true; });
  ASSERT_TRUE(pump([&] { return closed; }));
  auto lines = requestLines();
  // Exactly two requests: the sessions first, then the share.
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_EQ(lines[before], "DELETE shareSessions/444555666");
  EXPECT_EQ(lines[before + 1], "DELETE shares/444555666");
  EXPECT_TRUE(server.tree("shares/444555666").is_null());
  EXPECT_FALSE(log.contains("write failed"));  // close ignores its failures quietly

  // Mac mode only stops.
  auto mac = make(Mode::mac);
  startSignedIn(*mac);
  before = madeLines().size();
  closed = false;
  mac->close([&] { closed = true; });
  ASSERT_TRUE(pump([&] { return closed; }));
  dispatcher.advance(10s);
  // Mac mode's close makes no request and leaves no further cycle within 10 s.
  EXPECT_EQ(madeLines().size(), before);
}
