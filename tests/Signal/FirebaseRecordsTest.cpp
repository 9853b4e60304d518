// The host's collections in the database (history, usage, logs, sign-in
// attempts) against the local database server over real HTTP, in virtual
// time.
#include <atomic>

#include "Signal/FirebaseClientFixture.h"
#include "TessalyCore/HostController/SessionUsage.h"
#include "TessalyCore/Host/LogUploader.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

// Tests the host's collections (history, usage, log batches, sign-in attempts) and the trims that
// cap them by listing keys shallowly and deleting the oldest. Each helper runs one call on a
// signed-in, stopped client and pumps until its callback runs. Seeded keys begin "-0seed", so they
// sort before the server's push keys and a trim's victims can be predicted. The trims run on
// counters in the client's collections, checked through collections(). The static_assert ties the
// records code's usage cap to the one SessionUsage declares.
static_assert(DatabaseRecords::usageKeep == SessionUsage::keep);

class FirebaseRecords : public FirebaseClientFixture {
 protected:
  // A client that has been through one whole cycle (so it has an ID token
  // and has measured the server clock) and was stopped again.
  std::shared_ptr<Client> signedIn(Mode mode, const std::string& deviceId = "123456789") {
    auto c = make(mode, nullptr, std::nullopt, deviceId);
    c->start();
    // Waits for a non-empty ID token as well as ready, and clears the states so tests that count
    // states later start from zero.
    EXPECT_TRUE(pump([&] { return count(State::ready) >= 1 && !c->account().idToken().empty(); }));
    states.clear();
    c->stop();
    dispatcher.runUntilIdle();
    return c;
  }

  // `count` records under `path` whose keys sort before any push key the
  // server makes now ("-0seed000", ...), oldest first.
  void seed(const std::string& path, int count) {
    json::Value records = json::Value::object();
    for (int i = 0; i < count; ++i) {
      char key[24];
      // The index is zero-padded to three digits, so key order matches numeric order up to 999;
      // server.set replaces the whole path, wiping earlier records.
      std::snprintf(key, sizeof key, "-0seed%03d", i);
      records[key] = json::Value{{"n", i}};
    }
    server.set(path, records);
  }
  // Sorted child keys of path; anything that is not an object yields an empty list.
  std::vector<std::string> keys(const std::string& path) const {
    std::vector<std::string> out;
    auto tree = server.tree(path);
    if (tree.is_object())
      for (const auto& item : tree.items()) out.push_back(item.key());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The shallow listings of `path` the server has seen.
  size_t listings(const std::string& path) const {
    // Counts only GETs aimed at exactly path whose query holds "shallow", so record writes and
    // deeper reads are not counted.
    size_t n = 0;
    for (const auto& r : server.requests()) {
      const auto query = r.value("query", json::Value::array());
      if (r.value("method", "") == "GET" && r.value("target", "") == path &&
          std::find(query.begin(), query.end(), "shallow") != query.end())
        ++n;
    }
    return n;
  }

  void history(Client& c, json::Value record = json::Value{{"start", 1}, {"end", 2}, {"mode", "guest"}}) {
    bool done = false;
    c.recordHistory(std::move(record), [&] { done = true; });
    // ASSERT inside a void helper ends only this helper, so the calling test goes on after a
    // timeout.
    ASSERT_TRUE(pump([&] { return done; }));
  }
  void usage(Client& c) {
    bool done = false;
    c.recordUsage(json::Value{{"start", 1}, {"end", 2}, {"mode", "guest"}}, [&] { done = true; });
    ASSERT_TRUE(pump([&] { return done; }));
  }
  std::optional<bool> logs(Client& c, json::Value batch) {
    std::optional<bool> stored;
    c.recordLogs(std::move(batch), [&](bool s) { stored = s; });
    EXPECT_TRUE(pump([&] { return stored.has_value(); }));
    return stored;
  }
  size_t historyLines() const {
    size_t n = 0;
    // rfind with position 0 tests for the "history: " prefix, which is how the history writer's
    // failures are logged.
    for (const auto& e : log.entries()) n += e.line.rfind("history: ", 0) == 0 ? 1 : 0;
    return n;
  }
};

}  // namespace

TEST_F(FirebaseRecords, HistoryKeepsTheNewestFifty) {
  auto c = signedIn(Mode::mac);
  // With 50 seeded, the new record makes 51 and the oldest key is deleted; with 49 it makes
  // exactly 50 and nothing is deleted.
  for (int stored : {50, 49}) {
    seed("history/123456789", stored);
    const auto before = requestLines().size();
    history(*c, json::Value{{"start", 1000.5}, {"end", 2000}, {"mode", "google"}});
    auto now = keys("history/123456789");
    ASSERT_EQ(now.size(), 50u) << stored;
    EXPECT_EQ(now.front(), stored == 50 ? "-0seed001" : "-0seed000") << "the smallest key goes only beyond 50";
    EXPECT_EQ(server.tree("history/123456789/" + now.back()), json::Value::parse(R"({"start":1000.5,"end":2000,"mode":"google"})"));
    auto lines = requestLines();
    // Only the requests made by this pass's call are compared: one POST, one listing GET and, with
    // 51 records, one DELETE.
    std::vector<std::string> made(lines.begin() + static_cast<long>(before), lines.end());
    std::vector<std::string> expected = {"POST history/123456789", "GET history/123456789"};
    if (stored == 50) expected.push_back("DELETE history/123456789/-0seed000");
    EXPECT_EQ(made, expected) << stored;
  }
  // The listing's query: the usual items, then "shallow".
  auto last = server.requests();
  // Searches from the end for the newest GET, which is the last pass's listing.
  auto listing = std::find_if(last.rbegin(), last.rend(), [](const json::Value& r) { return r.value("method", "") == "GET"; });
  EXPECT_EQ((*listing)["query"], json::Value::parse(R"(["auth","shallow"])"));
  EXPECT_EQ(historyLines(), 0u);
}

TEST_F(FirebaseRecords, EveryTwentyFifthHistoryRecordTrimsTheAttemptsOnAMacOnly) {
  for (Mode mode : {Mode::mac, Mode::support}) {
    // Each mode gets its own ID, so the support pass does not see the Mac pass's records.
    const std::string id = mode == Mode::mac ? "123456789" : "987654321";
    auto c = signedIn(mode, id);
    seed("attempts/" + id, 130);
    // The first record is refused; the call counts all the same.
    server.fail(json::Value{{"path", "history/" + id}, {"method", "POST"}, {"status", 503}, {"times", 1}});
    // Twenty-four calls with the first refused leave 23 stored records, and no attempts listing
    // yet.
    for (int i = 1; i <= 24; ++i) history(*c);
    EXPECT_EQ(keys("history/" + id).size(), 23u);
    EXPECT_EQ(keys("attempts/" + id).size(), 130u);
    EXPECT_EQ(listings("attempts/" + id), 0u);
    history(*c);
    // The refused call still counts, so the 25th call reaches 25 finished sessions.
    EXPECT_EQ(c->collections().finishedSessions(), 25);
    if (mode == Mode::mac) {
      auto left = keys("attempts/" + id);
      // 130 seeded attempts trimmed to 100 remove seeds 000 to 029, so the oldest left is
      // -0seed030.
      ASSERT_EQ(left.size(), 100u);
      EXPECT_EQ(left.front(), "-0seed030");
      EXPECT_EQ(listings("attempts/" + id), 1u);
    } else {
      EXPECT_EQ(keys("attempts/" + id).size(), 130u);
      EXPECT_EQ(listings("attempts/" + id), 0u) << "a support host never lists the attempts";
    }
  }
  EXPECT_TRUE(log.contains("history: HTTP 503"));
}

TEST_F(FirebaseRecords, UsageIsTrimmedAfterThe1stAnd26thStoredRecord) {
  auto c = signedIn(Mode::mac);
  // 505 seeded plus the first stored record make 506; the trim deletes the 6 oldest, so -0seed006
  // is the oldest left.
  seed("usage/123456789", 505);
  usage(*c);
  EXPECT_EQ(listings("usage/123456789"), 1u);
  auto left = keys("usage/123456789");
  ASSERT_EQ(left.size(), 500u);
  EXPECT_EQ(left.front(), "-0seed006");
  EXPECT_EQ(countRequests("PATCH usage/123456789"), 1u) << "one PATCH of nulls removes them all";

  // A refused record is not counted: the 27th call is the 26th stored.
  server.fail(json::Value{{"path", "usage/123456789"}, {"method", "POST"}, {"status", 500}, {"times", 1}});
  // Calls 2 to 26 with the first of them refused store 24 records: 500 + 24 = 524 and a write
  // count of 1 + 24 = 25, still short of the next trim.
  for (int call = 2; call <= 26; ++call) {
    usage(*c);
    EXPECT_EQ(listings("usage/123456789"), 1u) << "call " << call;
  }
  EXPECT_EQ(c->collections().usageWrites(), 25);
  EXPECT_EQ(keys("usage/123456789").size(), 524u);
  // The 27th call stores the 26th record and trims back to 500.
  usage(*c);
  EXPECT_EQ(listings("usage/123456789"), 2u);
  EXPECT_EQ(keys("usage/123456789").size(), 500u);
  EXPECT_EQ(historyLines(), 0u) << "only the history writer logs";
}

TEST_F(FirebaseRecords, LogBatches) {
  // Nothing to store, or nobody signed in: false, and no request.
  auto notSignedIn = make(Mode::mac, nullptr, std::nullopt, "111111111");
  // A client that never signed in answers false without sending anything.
  EXPECT_EQ(logs(*notSignedIn, json::Value{{"k1", {{"t", 1}, {"level", "info"}, {"msg", "m"}}}}), false);
  EXPECT_TRUE(madeLines().empty());

  auto c = signedIn(Mode::mac);
  const auto before = requestLines().size();
  // An empty object and an empty array are both nothing to store: false, and the request count
  // stays the same.
  EXPECT_EQ(logs(*c, json::Value::object()), false);
  EXPECT_EQ(logs(*c, json::Value::array()), false);
  EXPECT_EQ(requestLines().size(), before);

  // The due trim fails (its listing does not reach the server): false, and
  // the batch stays stored.
  seed("logs/123456789", 305);
  server.redirect(json::Value{{"path", "logs/123456789"}, {"method", "GET"}, {"times", 1},
                              {"location", "http://192.0.2.1/elsewhere"}});
  // The batch itself is written, making 306 records, but the trim's listing is redirected away and
  // never answers, so the call reports false.
  EXPECT_EQ(logs(*c, json::Value{{"zz1", {{"t", 1}, {"level", "info"}, {"msg", "kept"}}}}), false);
  EXPECT_EQ(server.tree("logs/123456789/zz1/msg"), "kept");
  EXPECT_EQ(keys("logs/123456789").size(), 306u);
  // The next nine are not due; the one after them trims.
  for (int i = 2; i <= 10; ++i) EXPECT_EQ(logs(*c, json::Value{{"zz" + std::to_string(i), {{"msg", "m"}}}}), true);
  EXPECT_EQ(keys("logs/123456789").size(), 315u);
  EXPECT_EQ(logs(*c, json::Value{{"zz11", {{"msg", "m"}}}}), true);
  // The 11th call trims to 300, and the write count of 11 includes the call whose trim failed.
  EXPECT_EQ(keys("logs/123456789").size(), 300u);
  EXPECT_EQ(c->collections().logWrites(), 11);
}

TEST_F(FirebaseRecords, ListingsThatAreNoObjectDeleteNothing) {
  auto c = signedIn(Mode::mac);
  struct Case {
    const char* what;
    json::Value rule;
  } cases[] = {
      {"not JSON", {{"status", 200}, {"rawBody", "<html>busy</html>"}}},
      {"an error page that is not JSON", {{"status", 502}, {"rawBody", "Bad gateway"}}},
      {"an array", {{"status", 200}, {"body", json::Value::array({"a", "b"})}}},
      {"a value", {{"status", 200}, {"body", 7}}},
  };
  // 55 seeded records plus one per case make 59, because each case's unreadable listing skips the
  // trim.
  seed("history/123456789", 55);
  size_t stored = 55;
  // Taken by copy because the rule is completed with path, method and count before it is
  // installed.
  for (auto k : cases) {
    k.rule["path"] = "history/123456789";
    k.rule["method"] = "GET";
    k.rule["times"] = 1;
    server.fail(k.rule);
    history(*c);
    EXPECT_EQ(keys("history/123456789").size(), ++stored) << k.what;
  }
  EXPECT_EQ(historyLines(), 0u) << "an unreadable listing is no failure";

  // The next listing reads again, and trims.
  history(*c);
  // One more record makes 60, and this listing is readable, so the trim cuts back to 50.
  EXPECT_EQ(keys("history/123456789").size(), 50u);
}

TEST_F(FirebaseRecords, AFailedHistoryDeleteIsLoggedOnceWithoutTheTokenAndLeavesTheRest) {
  auto c = signedIn(Mode::mac);
  // 51 seeded plus one new make 52, so the trim wants to delete -0seed000 and -0seed001; the first
  // DELETE fails.
  seed("history/123456789", 51);
  server.fail(json::Value{{"path", "history/123456789/-0seed000"}, {"method", "DELETE"}, {"status", 503}, {"times", 1}});
  history(*c);
  EXPECT_EQ(historyLines(), 1u);
  EXPECT_TRUE(log.contains("history: HTTP 503"));
  auto left = keys("history/123456789");
  // Nothing was deleted: the failure stopped the trim before its second DELETE.
  EXPECT_EQ(left.size(), 52u);
  EXPECT_EQ(left[1], "-0seed001") << "the key after the failed one stays for the next call";
  EXPECT_EQ(countRequests("DELETE history/123456789/-0seed001"), 0u);
  // The token check of every log line is the fixture's.
}

TEST_F(FirebaseRecords, TheAttemptsAreTrimmedOnce20SecondsAfterTheFirstHostRecords) {
  // The attempts are seeded before start, so the delayed trim has 130 to cut to 100.
  seed("attempts/123456789", 130);
  auto made = [&] {
    auto lines = madeLines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), "GET attempts/123456789"));
  };
  auto c = make(Mode::mac);
  c->start();
  ASSERT_TRUE(pump([&] { return count(State::ready) == 1; }));
  // One millisecond before 20 s of virtual time no listing has been made; the advance to exactly
  // 20 s makes it.
  dispatcher.advance(20s - 1ms);
  EXPECT_EQ(made(), 0u);
  dispatcher.advance(1ms);
  EXPECT_EQ(made(), 1u);
  ASSERT_TRUE(pump([&] { return keys("attempts/123456789").size() == 100; }));

  // Reconnections add none.
  server.admin("close-streams", json::Value::object());
  ASSERT_TRUE(pump([&] { return count(State::offline) == 1; }));
  dispatcher.advance(1s);
  ASSERT_TRUE(pump([&] { return count(State::ready) == 2; }));
  dispatcher.advance(60s);
  EXPECT_EQ(made(), 1u);
}

TEST_F(FirebaseRecords, AStopBefore20SecondsStillTrimsAndASupportHostNeverDoes) {
  seed("attempts/123456789", 130);
  seed("attempts/987654321", 130);
  // Both are stopped at once after their first cycle.
  signedIn(Mode::mac, "123456789");
  signedIn(Mode::support, "987654321");
  // The Mac host's trim stays scheduled after its stop and runs 20 s later; the support host lists
  // nothing even 60 s after that.
  dispatcher.advance(20s);
  ASSERT_TRUE(pump([&] { return keys("attempts/123456789").size() == 100; }));
  dispatcher.advance(60s);
  EXPECT_EQ(listings("attempts/987654321"), 0u);
  EXPECT_EQ(keys("attempts/987654321").size(), 130u);
}

TEST_F(FirebaseRecords, TheLogUploaderStoresItsBatchesThroughTheClient) {
  auto c = signedIn(Mode::mac);
  std::atomic<int> answered{0};
  // Each batch the uploader hands over is stored through recordLogs, and the answer is passed back
  // through the uploader's done callback.
  auto uploader = LogUploader::make(dispatcher.global(), 1000, 40, [this] { return dispatcher.wallClock().nowMs(); },
                                    [&](json::Value batch, LogUploader::Done done) {
                                      c->recordLogs(std::move(batch), [&, done](bool stored) {
                                        ++answered;
                                        done(stored);
                                      });
                                    });
  uploader->setEnabled(true);
  int line = 0;
  std::vector<std::string> lastBatch;
  // Eleven batches of 40 lines make 440 records in all.
  for (int batch = 1; batch <= 11; ++batch) {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(uploader->add("line " + std::to_string(++line), "info"));
    // The last batch's keys are noted before the advance hands the batch over.
    if (batch == 11)
      for (const auto& l : uploader->waiting()) lastBatch.push_back(l.key);
    dispatcher.advance(1s);
    ASSERT_TRUE(pump([&] { return answered == batch; })) << "batch " << batch;
    EXPECT_TRUE(uploader->waiting().empty()) << "batch " << batch << " was not taken";
    dispatcher.advance(60s);  // past the rate limit
  }
  auto stored = keys("logs/123456789");
  EXPECT_EQ(stored.size(), 300u);
  for (const auto& key : lastBatch) EXPECT_TRUE(std::binary_search(stored.begin(), stored.end(), key)) << key;
  auto record = server.tree("logs/123456789/" + lastBatch.back());
  EXPECT_EQ(record.value("msg", ""), "line 440");
  EXPECT_EQ(record.value("level", ""), "info");
}
