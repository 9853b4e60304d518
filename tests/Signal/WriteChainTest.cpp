// The write chain on its own, with steps the test finishes by hand.
#include <gtest/gtest.h>

#include "TessalyCore/Signal/WriteChain.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/LogCapture.h"

using namespace tessaly;
using namespace tessaly::test;

TEST(WriteChain, StepsRunOneAfterAnotherInOrderAndAFailureIsLoggedAndPassed) {
  VirtualDispatcher dispatcher;
  LogCapture log;
  auto chain = std::make_shared<WriteChain>(dispatcher.main());
  std::vector<std::string> started;
  std::vector<FirebaseDone> open;  // the steps under way, to finish by hand
  auto finish = [&](std::optional<FirebaseFailure> failure) {
    auto done = std::move(open.back());
    open.pop_back();
    done(std::move(failure));
  };
  auto step = [&](std::string name) {
    return [&, name](FirebaseDone done) {
      started.push_back(name);
      open.push_back(std::move(done));
    };
  };
  chain->enqueue(step("a"));
  chain->enqueue(step("b"));
  EXPECT_TRUE(chain->pending());
  EXPECT_TRUE(started.empty());  // it starts on a later task
  dispatcher.runUntilIdle();
  EXPECT_EQ(started, std::vector<std::string>{"a"});  // "b" waits for "a"
  chain->enqueue(step("c"));
  finish(FirebaseFailure::of(FirebaseError::http(401, "")));
  dispatcher.runUntilIdle();
  EXPECT_TRUE(log.contains("Firebase relay write failed: HTTP 401"));
  EXPECT_EQ(started, (std::vector<std::string>{"a", "b"}));
  finish(std::nullopt);
  dispatcher.runUntilIdle();
  EXPECT_EQ(started, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(chain->pending());
  finish(std::nullopt);
  dispatcher.runUntilIdle();
  EXPECT_FALSE(chain->pending());
  EXPECT_EQ(log.entries().size(), 1u);
  // A step under way keeps the chain, and what is queued behind it, alive.
  std::weak_ptr<WriteChain> weak = chain;
  chain->enqueue(step("d"));
  chain->enqueue(step("e"));
  dispatcher.runUntilIdle();
  chain.reset();
  ASSERT_FALSE(weak.expired());
  finish(std::nullopt);
  dispatcher.runUntilIdle();
  EXPECT_EQ(started.back(), "e");
  finish(std::nullopt);
  dispatcher.runUntilIdle();
  EXPECT_TRUE(weak.expired());
}
