#include <gtest/gtest.h>

#include <future>

#include "TessalyCore/Support/AsioDispatcher.h"
#include "TessalyCore/Support/VirtualDispatcher.h"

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
