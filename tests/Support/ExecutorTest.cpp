#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <stdexcept>
#include <thread>

#include "TessalyCore/Support/AsioDispatcher.h"
#include "TessalyCore/Support/MainLoop.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/Latch.h"

using namespace tessaly;
using namespace std::chrono_literals;

TEST(VirtualDispatcher, SixtySecondDeadlineFiresWithoutWaiting) {
  VirtualDispatcher d;
  bool fired = false;
  double wallBefore = d.wallClock().nowMs();
  d.main().postAfter(60s, [&] { fired = true; });
  d.advance(59999ms);
  EXPECT_FALSE(fired);
  d.advance(1ms);
  EXPECT_TRUE(fired);
  EXPECT_DOUBLE_EQ(d.wallClock().nowMs() - wallBefore, 60000.0);
}

TEST(VirtualDispatcher, RunsInDueOrderAndHonoursCancel) {
  VirtualDispatcher d;
  auto serial = d.makeSerial("tessaly.test");
  std::vector<std::string> order;
  d.main().postAfter(2s, [&] { order.push_back("main@2"); });
  serial->postAfter(1s, [&] { order.push_back("serial@1"); });
  auto cancelled = d.main().postAfter(1500ms, [&] { order.push_back("cancelled"); });
  d.main().post([&] {
    order.push_back("now");
    EXPECT_TRUE(d.main().isCurrent());
    EXPECT_FALSE(serial->isCurrent());
    d.main().post([&] { order.push_back("posted-from-work"); });
  });
  cancelled.cancel();
  d.runUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"now", "posted-from-work"}));
  d.advance(3s);
  EXPECT_EQ(order, (std::vector<std::string>{"now", "posted-from-work", "serial@1", "main@2"}));
}

TEST(VirtualDispatcher, RepeatingTimerStopsWhenCancelled) {
  VirtualDispatcher d;
  int ticks = 0;
  auto timer = d.main().every(500ms, [&] { ++ticks; });
  d.advance(2600ms);
  EXPECT_EQ(ticks, 5);
  timer.cancel();
  d.advance(10s);
  EXPECT_EQ(ticks, 5);
}

TEST(VirtualDispatcher, WorkOfADestroyedSerialQueueIsDropped) {
  VirtualDispatcher d;
  bool ran = false;
  {
    auto q = d.makeSerial("gone");
    q->postAfter(1s, [&] { ran = true; });
  }
  d.advance(2s);
  EXPECT_FALSE(ran);
}

TEST(AsioDispatcher, SerialQueueRunsInOrderOffTheCaller) {
  AsioDispatcher d(4);
  auto q = d.makeSerial("tessaly.test");
  std::vector<int> seen;
  std::promise<void> done;
  for (int i = 0; i < 100; ++i) {
    q->post([&, i] {
      EXPECT_TRUE(q->isCurrent());
      seen.push_back(i);
      if (i == 99) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(q->isCurrent());
}

TEST(AsioDispatcher, CancelledTimerDoesNotRun) {
  AsioDispatcher d(2);
  std::atomic<int> runs{0};
  std::promise<void> later;
  auto h = d.main().postAfter(200ms, [&] { ++runs; });
  h.cancel();
  d.main().postAfter(400ms, [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(runs.load(), 0);
}

// A repeat on a serial queue whose owner lets go of the queue, on another
// thread, while a run is under way (a peer session ending on the main queue
// while its picture repeat runs): the run still sets up the next one on that
// queue, so the queue stays until the run is over, then goes, and nothing
// runs on it any more.
TEST(AsioDispatcher, ASerialQueueLetGoOfDuringARepeatStaysUntilTheRunIsOver) {
  AsioDispatcher d(2);
  auto queue = d.makeSerial("tessaly.test");
  std::weak_ptr<Executor> weak = queue;
  test::Latch running(1), letGo(1);
  std::atomic<int> runs{0};
  auto repeat = queue->every(1ms, [&] {
    if (++runs > 1) return;
    running.countDown();
    letGo.wait();
  });
  ASSERT_TRUE(running.wait());
  queue.reset();
  EXPECT_FALSE(weak.expired()) << "the queue went while a run of it was under way";
  letGo.countDown();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(weak.expired()) << "the repeat keeps the queue it was let go of";
  EXPECT_EQ(runs.load(), 1);
  repeat.cancel();
}

// The same race as it comes, many times over: the owner cancels the repeat
// and lets go of its queue as soon as a run has done its work, while the run
// sets up the next one. Under the address and thread sanitizers a run that
// touches the queue after it went is reported.
TEST(AsioDispatcher, ARepeatCancelledAndItsQueueLetGoOfRightAfterARunTouchesNothingGone) {
  AsioDispatcher d(2);
  for (int i = 0; i < 300; ++i) {
    auto queue = d.makeSerial("tessaly.test");
    auto ran = std::make_shared<test::Latch>(1);  // a run under way at the cancel still counts
    auto repeat = queue->every(1ms, [ran] { ran->countDown(); });
    ASSERT_TRUE(ran->wait());
    repeat.cancel();
    queue.reset();
  }
}

// Delayed work still pending on the main and global queues when the
// dispatcher ends holds serial queues and their timers (a peer session kept
// by a delayed close): it is dropped with the dispatcher, and the serial
// queues go with it while their pool is still there. Under the address
// sanitizer a serial queue that outlives its pool is reported.
TEST(AsioDispatcher, WorkPendingAtTheEndMayHoldTheLastReferenceToASerialQueue) {
  auto d = std::make_unique<AsioDispatcher>(2);
  auto serial = d->makeSerial("tessaly.test");
  std::weak_ptr<Executor> weak = serial;
  auto repeat = serial->every(1h, [] {});
  serial->postAfter(1h, [] {});
  d->main().postAfter(1h, [serial] {});
  d->global().postAfter(1h, [serial] {});
  serial.reset();
  d.reset();
  EXPECT_TRUE(weak.expired());
}

// A serial queue held past its dispatcher's end (by a thread that outlived
// the dispatcher, such as a capture thread that held its stream last): work
// posted to it then never runs, and letting it go, on any thread, touches
// nothing the dispatcher took with it (the sanitizers see any such access).
TEST(AsioDispatcher, ASerialQueueMayOutliveItsDispatcher) {
  auto d = std::make_unique<AsioDispatcher>(2);
  auto serial = d->makeSerial("tessaly.test");
  auto other = d->makeSerial("tessaly.test.other");
  auto repeat = serial->every(1h, [] {});
  test::Latch ran(1);
  serial->post([&] { ran.countDown(); });
  ASSERT_TRUE(ran.wait(std::chrono::seconds(20)));
  d.reset();

  std::atomic<bool> ranLate{false};
  serial->post([&] { ranLate = true; });
  serial->postAfter(Duration::zero(), [&] { ranLate = true; });
  std::thread([held = std::move(serial)]() mutable { held.reset(); }).join();
  other.reset();
  EXPECT_FALSE(ranLate.load());
}

TEST(AsioDispatcher, BlockingWorkThatFillsItsPoolHoldsUpNoSerialQueue) {
  AsioDispatcher d(AsioDispatcher::Options{.serialThreads = 2, .blockingThreads = 2});
  test::Latch blockingStarted(2);
  test::Latch releaseBlocking(1);
  test::Latch blockingDone(2);
  for (int i = 0; i < 2; ++i) {
    d.global().post([&] {
      blockingStarted.countDown();
      // A long hash or a join; the test releases it once it has seen what it
      // waits for, or given up on it.
      releaseBlocking.wait(std::chrono::minutes(5));
      blockingDone.countDown();
    });
  }
  ASSERT_TRUE(blockingStarted.wait());

  // Input injection, frame hand-off and the main queue go on meanwhile.
  auto input = d.makeSerial("tessaly.input");
  auto feeder = d.makeSerial("tessaly.feeder");
  test::Latch served(3 * 20);
  for (int i = 0; i < 20; ++i) {
    input->post([&] { served.countDown(); });
    feeder->post([&] { served.countDown(); });
    d.main().post([&] { served.countDown(); });
  }
  bool servedWhileBlocked = served.wait();
  EXPECT_FALSE(blockingDone.reached());
  releaseBlocking.countDown();
  EXPECT_TRUE(servedWhileBlocked);
  EXPECT_TRUE(blockingDone.wait());
}

namespace {

// An application's event loop: one thread of its own running handed work in order.
class TestLoop final : public MainLoop {
 public:
  TestLoop() : thread_([this] { run(); }) {}
  ~TestLoop() override {
    post({});
    thread_.join();
  }

  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    cv_.notify_one();
  }
  bool runsOnCurrentThread() const override { return std::this_thread::get_id() == thread_.get_id(); }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!work) return;
      work();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
};

}  // namespace

TEST(AsioDispatcher, ApplicationLoopRunsTheMainQueueAndItsTimers) {
  TestLoop loop;
  AsioDispatcher d(AsioDispatcher::Options{.serialThreads = 2, .mainLoop = &loop});
  std::mutex mutex;
  std::vector<std::string> seen;
  auto record = [&](std::string what) {
    EXPECT_EQ(std::this_thread::get_id(), loop.id()) << what;
    EXPECT_TRUE(d.main().isCurrent()) << what;
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
  };
  test::Latch done(1);
  auto serial = d.makeSerial("tessaly.capture");
  serial->post([&] {
    EXPECT_FALSE(d.main().isCurrent());
    d.main().post([&] { record("first"); });
    d.main().post([&] { record("second"); });
  });
  d.main().postAfter(std::chrono::milliseconds(1), [&] { record("cancelled"); }).cancel();
  d.main().postAfter(std::chrono::milliseconds(50), [&] {
    record("timer");
    done.countDown();
  });
  ASSERT_TRUE(done.wait());
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "timer"}));
  EXPECT_FALSE(d.main().isCurrent());
}

TEST(AsioDispatcher, WorkTheApplicationLoopHoldsAtShutdownIsDropped) {
  TestLoop loop;
  AsioDispatcher d(AsioDispatcher::Options{.mainLoop = &loop});
  test::Latch loopBusy(1), releaseLoop(1), drained(1);
  loop.post([&] {
    loopBusy.countDown();
    releaseLoop.wait();
  });
  ASSERT_TRUE(loopBusy.wait());
  std::atomic<bool> ran{false};
  d.main().post([&] { ran = true; });
  d.shutdown();
  releaseLoop.countDown();
  loop.post([&] { drained.countDown(); });
  ASSERT_TRUE(drained.wait());
  EXPECT_FALSE(ran.load());
}

namespace {

// Posts work that throws to one queue of a dispatcher and waits for the end
// of the process, which comes from the queue's thread.
struct ThrowCase {
  const char* queue;  // "main", "global" or a serial queue's label
  bool virtualTime;
  bool standardException;
};

void postThrowing(const ThrowCase& c) {
  auto throwing = [c] {
    if (c.standardException) throw std::runtime_error("disk full");
    throw 42;
  };
  auto pick = [&](Dispatcher& d) -> std::shared_ptr<Executor> {
    std::string name = c.queue;
    if (name == "main") return {std::shared_ptr<Executor>{}, &d.main()};
    if (name == "global") return {std::shared_ptr<Executor>{}, &d.global()};
    return d.makeSerial(name);
  };
  if (c.virtualTime) {
    VirtualDispatcher d;
    auto q = pick(d);
    q->post(throwing);
    d.runUntilIdle();
  } else {
    AsioDispatcher d(2);
    auto q = pick(d);
    q->post(throwing);
    // The process ends on the queue's thread; the bound only keeps a fault
    // from hanging the run.
    std::promise<void> never;
    never.get_future().wait_for(std::chrono::seconds(30));
  }
  std::exit(0);
}

}  // namespace

TEST(DispatcherDeathTest, WorkThatThrowsEndsTheProcessNamingItsQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ThrowCase cases[] = {
      {"main", false, true},
      {"global", false, true},
      {"tessaly.input", false, false},
      {"tessaly.capture", true, true},
  };
  for (const auto& c : cases) {
    std::string what = c.standardException ? "disk full" : "an exception that is not a std::exception";
    std::string expected = std::string("posted work on queue \"") + c.queue + "\" threw \\(" + what + "\\); ending the process";
    EXPECT_DEATH(postThrowing(c), expected) << c.queue;
  }
}
