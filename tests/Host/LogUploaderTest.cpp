#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "TessalyCore/Host/LogUploader.h"
#include "TessalyCore/Support/AsioDispatcher.h"
#include "TessalyCore/Support/LogPolicy.h"
#include "TessalyCore/Support/VirtualDispatcher.h"

using namespace tessaly;
using namespace std::chrono_literals;

namespace {

// A send function that records every batch with its virtual time and answers
// at once with `answer`, or holds the batch (answer empty) until the test
// calls its `done`.
class RecordingSend {
 public:
  struct Call {
    double atMs;
    json::Value batch;
    LogUploader::Done done;
  };

  explicit RecordingSend(VirtualDispatcher& d) : d_(d) {}

  LogUploader::Send fn() {
    return [this](json::Value batch, LogUploader::Done done) {
      calls.push_back({d_.wallClock().nowMs(), batch, done});
      if (answer) done(*answer);
    };
  }

  std::vector<std::string> messages(size_t call) const {
    std::vector<std::pair<std::string, std::string>> byKey;
    for (auto it = calls.at(call).batch.begin(); it != calls.at(call).batch.end(); ++it) {
      byKey.emplace_back(it.key(), it.value().at("msg").get<std::string>());
    }
    std::sort(byKey.begin(), byKey.end());
    std::vector<std::string> out;
    for (auto& [k, m] : byKey) out.push_back(m);
    return out;
  }

  std::optional<bool> answer = true;
  std::vector<Call> calls;

 private:
  VirtualDispatcher& d_;
};

class LogUploaderTest : public testing::Test {
 protected:
  std::shared_ptr<LogUploader> make(int64_t delayMs = 1000, int batch = 10) {
    return LogUploader::make(d.global(), delayMs, batch, [this] { return d.wallClock().nowMs(); }, send.fn());
  }
  // Milliseconds since the test began.
  double since(double ms) const { return ms - t0; }
  static std::vector<std::string> messages(const std::vector<LogUploader::Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.msg);
    return out;
  }
  static std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("line " + std::to_string(i));
    return out;
  }

  VirtualDispatcher d;
  double t0 = d.wallClock().nowMs();
  RecordingSend send{d};
};

TEST_F(LogUploaderTest, QueuedLinesGoOutAsOneBatchOfKeyedEntries) {
  auto up = make();
  EXPECT_TRUE(up->add("  viewer \t joined\n", std::nullopt));
  EXPECT_FALSE(up->add("rtc: noise", std::nullopt));
  d.advance(3ms);
  EXPECT_TRUE(up->add("answer HTTP 503", std::nullopt));
  EXPECT_TRUE(up->add("slow link", "warn"));

  auto lines = up->waiting();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(messages(lines), (std::vector<std::string>{"viewer joined", "answer HTTP 503", "slow link"}));
  EXPECT_EQ(lines[0].level, "info");
  EXPECT_EQ(lines[1].level, "error");
  EXPECT_EQ(lines[2].level, "warn");
  EXPECT_EQ(lines[0].t, t0);
  EXPECT_EQ(lines[1].t, t0 + 3);
  // The key is the time and the count of queued lines (dropped ones do not
  // count), then two random characters.
  auto zero = [] { return uint64_t{0}; };
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].key.size(), 13u);
    EXPECT_EQ(lines[i].key.substr(0, 11), LogPolicy::lineKey(lines[i].t, static_cast<int64_t>(i), zero).substr(0, 11));
    EXPECT_EQ(lines[i].key.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  }

  // Disabled: nothing is sent however long it waits.
  d.advance(10s);
  EXPECT_TRUE(send.calls.empty());
  up->setEnabled(true);
  d.advance(999ms);
  EXPECT_TRUE(send.calls.empty());
  d.advance(1ms);
  ASSERT_EQ(send.calls.size(), 1u);
  json::Value expected = json::Value::object();
  for (const auto& l : lines) expected[l.key] = {{"t", l.t}, {"level", l.level}, {"msg", l.msg}};
  EXPECT_EQ(send.calls[0].batch, expected);
  EXPECT_TRUE(up->waiting().empty());
}

TEST_F(LogUploaderTest, SameMessageWithinFiveSecondsIsQueuedOnce) {
  auto up = make();
  EXPECT_TRUE(up->add("capture restarted", std::nullopt));
  d.advance(4999ms);
  EXPECT_FALSE(up->add("capture restarted", "error"));  // another level is still the same message
  EXPECT_FALSE(up->add("capture   restarted ", std::nullopt));  // compared after cleaning
  d.advance(1ms);
  EXPECT_TRUE(up->add("capture restarted", std::nullopt));
  EXPECT_EQ(up->waiting().size(), 2u);
}

TEST_F(LogUploaderTest, AtMostSixtyLinesInAnyMinute) {
  auto up = make();
  for (const auto& m : numbered(0, 60)) EXPECT_TRUE(up->add(m, std::nullopt));
  d.advance(59999ms);
  EXPECT_FALSE(up->add("one too many", std::nullopt));
  // A line dropped by the rate limit is not remembered as sent: it is not a
  // repeat one millisecond later, when the first minute's lines have aged out.
  d.advance(1ms);
  EXPECT_TRUE(up->add("one too many", std::nullopt));
}

TEST_F(LogUploaderTest, OneLineASecondPassesForever) {
  auto up = make();
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(up->add("tick " + std::to_string(i), std::nullopt)) << i;
    d.advance(1s);
  }
}

TEST_F(LogUploaderTest, QueueKeepsTheNewestHundred) {
  auto up = make();
  for (const auto& m : numbered(0, 150)) {
    EXPECT_TRUE(up->add(m, std::nullopt));
    d.advance(1s);
  }
  EXPECT_EQ(messages(up->waiting()), numbered(50, 150));
}

TEST_F(LogUploaderTest, BatchesLeaveOneDelayApart) {
  auto up = make(1000, 10);
  for (const auto& m : numbered(0, 25)) up->add(m, std::nullopt);
  up->setEnabled(true);
  d.advance(10s);
  ASSERT_EQ(send.calls.size(), 3u);
  EXPECT_EQ(since(send.calls[0].atMs), 1000);
  EXPECT_EQ(since(send.calls[1].atMs), 2000);
  EXPECT_EQ(since(send.calls[2].atMs), 3000);
  EXPECT_EQ(send.messages(0), numbered(0, 10));
  EXPECT_EQ(send.messages(1), numbered(10, 20));
  EXPECT_EQ(send.messages(2), numbered(20, 25));
}

TEST_F(LogUploaderTest, FailedSendKeepsItsLinesAndRetriesAfterFiveDelays) {
  auto up = make(1000, 100);
  for (const auto& m : numbered(0, 3)) up->add(m, std::nullopt);
  up->setEnabled(true);
  send.answer = false;
  d.advance(15999ms);
  ASSERT_EQ(send.calls.size(), 3u);
  EXPECT_EQ(since(send.calls[0].atMs), 1000);
  EXPECT_EQ(since(send.calls[1].atMs), 6000);
  EXPECT_EQ(since(send.calls[2].atMs), 11000);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(send.messages(i), numbered(0, 3));
  EXPECT_EQ(messages(up->waiting()), numbered(0, 3));

  send.answer = true;
  d.advance(1ms);
  ASSERT_EQ(send.calls.size(), 4u);
  EXPECT_EQ(since(send.calls[3].atMs), 16000);
  EXPECT_TRUE(up->waiting().empty());
  d.advance(1h);
  EXPECT_EQ(send.calls.size(), 4u);
}

TEST_F(LogUploaderTest, PutBackLinesAreTheFirstToGoWhenTheQueueOverflows) {
  auto up = make(1000, 10);
  for (const auto& m : numbered(0, 100)) {
    up->add(m, std::nullopt);
    d.advance(1s);
  }
  send.answer.reset();  // hold the batch
  up->setEnabled(true);
  d.advance(1s);
  ASSERT_EQ(send.calls.size(), 1u);
  EXPECT_EQ(send.messages(0), numbered(0, 10));
  // While the batch is out, new lines push the oldest waiting ones out.
  for (const auto& m : numbered(100, 115)) {
    up->add(m, std::nullopt);
    d.advance(1s);
  }
  EXPECT_EQ(send.calls.size(), 1u);  // one send in flight at a time
  EXPECT_EQ(messages(up->waiting()), numbered(15, 115));
  send.calls[0].done(false);
  EXPECT_EQ(messages(up->waiting()), numbered(15, 115));
  d.advance(4999ms);
  EXPECT_EQ(send.calls.size(), 1u);
  d.advance(1ms);
  ASSERT_EQ(send.calls.size(), 2u);
  EXPECT_EQ(send.messages(1), numbered(15, 25));
}

TEST_F(LogUploaderTest, ABatchInFlightIsFollowedOneDelayAfterItEnds) {
  auto up = make(1000, 2);
  for (const auto& m : numbered(0, 5)) up->add(m, std::nullopt);
  send.answer.reset();
  up->setEnabled(true);
  d.advance(1s);
  ASSERT_EQ(send.calls.size(), 1u);
  up->flush();  // finds the send in flight and does nothing
  up->add("late line", std::nullopt);
  d.advance(1min);
  EXPECT_EQ(send.calls.size(), 1u);
  send.calls[0].done(true);
  d.advance(999ms);
  EXPECT_EQ(send.calls.size(), 1u);
  d.advance(1ms);
  EXPECT_EQ(send.calls.size(), 2u);
}

TEST_F(LogUploaderTest, DisablingLetsTheSendInFlightFinishAndStartsNoOther) {
  auto up = make(1000, 2);
  for (const auto& m : numbered(0, 5)) up->add(m, std::nullopt);
  send.answer.reset();
  up->setEnabled(true);
  d.advance(1s);
  up->setEnabled(false);
  send.calls[0].done(true);
  d.advance(1h);
  ASSERT_EQ(send.calls.size(), 1u);
  EXPECT_EQ(messages(up->waiting()), numbered(2, 5));
  send.answer = true;
  up->setEnabled(true);
  d.advance(1s);
  EXPECT_EQ(send.calls.size(), 2u);
}

TEST_F(LogUploaderTest, ASendThatThrowsOrAnswersTwiceCountsOnce) {
  int attempts = 0;
  LogUploader::Send odd = [&](json::Value, LogUploader::Done done) {
    ++attempts;
    if (attempts == 1) throw std::runtime_error("writer gone");
    done(false);
    done(true);  // ignored
  };
  auto up = LogUploader::make(d.global(), 1000, 10, [this] { return d.wallClock().nowMs(); }, odd);
  for (const auto& m : numbered(0, 3)) up->add(m, std::nullopt);
  up->setEnabled(true);
  d.advance(1s);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(messages(up->waiting()), numbered(0, 3));
  d.advance(5s);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(messages(up->waiting()), numbered(0, 3));
}

TEST_F(LogUploaderTest, ADroppedUploaderSendsNothingMore) {
  auto up = make();
  up->add("pending", std::nullopt);
  send.answer.reset();
  up->setEnabled(true);
  up.reset();
  d.advance(1h);
  EXPECT_TRUE(send.calls.empty());
}

TEST_F(LogUploaderTest, LinesLoggedWhileDisabledAreSentOnceEnabled) {
  auto up = make();
  // The log's current receiver keeps getting every line as well.
  struct Both final : LogLineReceiver {
    std::shared_ptr<LogLineReceiver> a, b;
    bool add(const std::string& line, const std::optional<std::string>& level) override {
      if (b) b->add(line, level);
      return a->add(line, level);
    }
  };
  auto both = std::make_shared<Both>();
  both->a = up;
  both->b = Log::uploader();
  Log::setUploader(both);
  Log::info("host started");
  Log::warn("relay not available");
  Log::setUploader(both->b);

  auto lines = up->waiting();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, "warn");
  d.advance(1min);
  EXPECT_TRUE(send.calls.empty());
  up->setEnabled(true);
  d.advance(1s);
  ASSERT_EQ(send.calls.size(), 1u);
  EXPECT_EQ(send.messages(0), (std::vector<std::string>{"host started", "relay not available"}));
}

TEST(LogUploaderThreads, EveryQueuedLineIsSentExactlyOnce) {
  AsioDispatcher d(4);
  std::mutex mutex;
  std::multiset<std::string> sent;
  size_t expected = SIZE_MAX;
  std::promise<void> all;
  bool signalled = false;
  auto check = [&] {
    if (!signalled && sent.size() == expected) {
      signalled = true;
      all.set_value();
    }
  };
  int calls = 0;
  LogUploader::Send send = [&](json::Value batch, LogUploader::Done done) {
    bool ok;
    {
      std::lock_guard lock(mutex);
      ok = ++calls % 3 != 0;  // every third send fails
      if (ok) {
        for (auto it = batch.begin(); it != batch.end(); ++it) sent.insert(it.value().at("msg").get<std::string>());
        check();
      }
    }
    d.global().post([done, ok] { done(ok); });
  };
  auto up = LogUploader::make(d.global(), 1, 7, [] { return SystemWallClock::shared().nowMs(); }, send);
  up->setEnabled(true);
  std::atomic<size_t> queued{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        if (up->add("writer " + std::to_string(w) + " line " + std::to_string(i), std::nullopt)) ++queued;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(queued.load(), 60u);  // the per-minute limit
  {
    std::lock_guard lock(mutex);
    expected = queued.load();
    check();
  }
  ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
  d.shutdown();
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), sent.size());
}

}  // namespace
