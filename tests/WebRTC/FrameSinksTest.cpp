/*
 * Tests that FrameSinks gives each pushed picture to every registered PeerSession once, that
 * remove and removeAll unregister sessions, that pictures are passed by shared reference, and that
 * a session released during a push closes off the capture queue. Sessions are built on
 * BareFactory, whose connections do nothing but report close, so framesPushed is the only visible
 * effect of a push. HookedDispatcher wraps VirtualDispatcher so a test can run code at the moment
 * a push posts to a session's feeder queue. Queued work runs only when a test calls runUntilIdle.
 * HeldFrame and the atomic holders are covered at the end.
 */
#include "TessalyCore/WebRTC/FrameSinks.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>

#include "TessalyCore/Support/AtomicDisplay.h"
#include "TessalyCore/Support/AtomicFlag.h"
#include "TessalyCore/Support/AtomicString.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TessalyCore/WebRTC/HeldFrame.h"
#include "TessalyCore/WebRTC/PeerSession.h"

namespace tessaly {
namespace {

// A peer connection with no tracks or channels: enough for a session that
// only counts the pictures it is given.
class BarePeerConnection final : public PeerConnection {
 public:
  // The observer is dropped because these sessions never need connection events.
  void setObserver(std::weak_ptr<PeerConnectionObserver>) override {}
  std::shared_ptr<VideoSender> addVideoTrack(const std::string&, const std::string&) override { return nullptr; }
  std::shared_ptr<DataChannel> createDataChannel(const std::string&, const DataChannelOptions&) override {
    return nullptr;
  }
  // Every negotiation step fails at once through its completion, so no session ever gets a
  // description.
  void createOffer(std::function<void(Expected<std::string>)> done) override { done(unexpected("no offer")); }
  void setLocalDescription(const std::string&, const std::string&, PeerCompletion done) override {
    done(unexpected("no"));
  }
  void setRemoteDescription(const std::string&, const std::string&, PeerCompletion done) override {
    done(unexpected("no"));
  }
  void addIceCandidate(const std::string&, int, const std::optional<std::string>&) override {}
  // Stats come back empty, so anything reading them sees no entries.
  void getStats(std::function<void(std::vector<StatsEntry>)> done) override { done({}); }
  // Calls the factory's hook, which lets a test record which queue the session's connection was
  // closed on.
  void close() override {
    if (onClose) onClose();
  }
  std::function<void()> onClose;
};

class BareFactory final : public PeerConnectionFactory {
 public:
  // Each connection copies the factory's onClose when it is made, so a test must set onClose
  // before it creates the session.
  std::unique_ptr<PeerConnection> make(const PeerConnectionConfig&) override {
    auto connection = std::make_unique<BarePeerConnection>();
    connection->onClose = onClose;
    return connection;
  }
  std::function<void()> onClose;  // given to each connection made
};

// A dispatcher over a virtual one whose "tessaly.feeder" queues run a hook
// (once) when work is posted to them: a picture pushed to a session reaches
// its feeder queue, so the hook runs in the middle of FrameSinks::push.
class HookedDispatcher final : public Dispatcher {
 public:
  explicit HookedDispatcher(VirtualDispatcher& inner) : inner_(inner) {}
  Executor& main() override { return inner_.main(); }
  Executor& global() override { return inner_.global(); }
  WallClock& wallClock() override { return inner_.wallClock(); }
  // Only queues labelled "tessaly.feeder" are wrapped; every other label gets the inner
  // dispatcher's queue unchanged.
  std::shared_ptr<Executor> makeSerial(const std::string& label) override {
    auto queue = inner_.makeSerial(label);
    if (label != "tessaly.feeder") return queue;
    return std::make_shared<Queue>(std::move(queue), onFeederPost);
  }
  // Shared by every wrapped feeder queue, so assigning through this pointer arms the hook for
  // whichever feeder queue posts first.
  std::shared_ptr<std::function<void()>> onFeederPost = std::make_shared<std::function<void()>>();

 private:
  class Queue final : public Executor {
   public:
    Queue(std::shared_ptr<Executor> inner, std::shared_ptr<std::function<void()>> hook)
        : inner_(std::move(inner)), hook_(std::move(hook)) {}
    // std::exchange empties the shared hook before calling it, so the hook fires on the first post
    // only and a post made from inside the hook does not run it again. The hook runs before the
    // work reaches the inner queue.
    void post(std::function<void()> work) override {
      if (auto hook = std::exchange(*hook_, {})) hook();
      inner_->post(std::move(work));
    }
    // Delayed work goes straight to the inner queue and never triggers the hook.
    TaskHandle postAfter(Duration delay, std::function<void()> work, Duration leeway) override {
      return inner_->postAfter(delay, std::move(work), leeway);
    }
    MonoTime now() const override { return inner_->now(); }
    bool isCurrent() const override { return inner_->isCurrent(); }
    const std::string& label() const override { return inner_->label(); }

   private:
    std::shared_ptr<Executor> inner_;
    std::shared_ptr<std::function<void()>> hook_;
  };
  VirtualDispatcher& inner_;
};

class FrameSinksTest : public ::testing::Test {
 protected:
  // Every session is kept in made so TearDown can close it before the fixture's members are
  // destroyed.
  std::shared_ptr<PeerSession> session() {
    auto s = PeerSession::create(dispatcher, factory, {}, dispatcher.main(), {});
    made.push_back(s);
    return s;
  }
  void TearDown() override {
    for (auto& s : made) s->close();
  }
  VirtualDispatcher dispatcher;
  BareFactory factory;
  std::vector<std::shared_ptr<PeerSession>> made;
  FrameSinks sinks;
  // One 4x4 buffer is shared by every push in a test, which lets use_count show whether it was
  // copied.
  PixelBufferRef picture = PixelBuffer::allocate(4, 4);
};

TEST_F(FrameSinksTest, PushReachesEveryRegisteredSessionOnce) {
  auto a = session(), b = session();
  // With no session registered, this push has no target and counts for nobody.
  sinks.push(picture, 1);  // nobody registered: dropped
  sinks.add(a);
  // Adding a session twice still delivers one picture per push, as the count of 1 below shows.
  sinks.add(a);
  sinks.add(b);
  sinks.push(picture, 2);
  dispatcher.runUntilIdle();
  EXPECT_EQ(a->framesPushed(), 1);
  EXPECT_EQ(b->framesPushed(), 1);
}

TEST_F(FrameSinksTest, RemoveOnceUnregistersAndUnknownSessionsAreIgnored) {
  auto a = session(), b = session(), never = session();
  sinks.add(a);
  sinks.add(a);
  sinks.add(b);
  // One remove undoes both adds of a, and removing a session that was never added changes nothing.
  sinks.remove(a);
  sinks.remove(never);
  sinks.push(picture, 1);
  dispatcher.runUntilIdle();
  EXPECT_EQ(a->framesPushed(), 0);
  EXPECT_EQ(b->framesPushed(), 1);
  // After removeAll there is no sink, so b's count stays at 1.
  sinks.removeAll();
  sinks.push(picture, 2);
  dispatcher.runUntilIdle();
  EXPECT_EQ(b->framesPushed(), 1);
}

TEST_F(FrameSinksTest, PicturesAreSharedNotCopiedAndAClosedSessionIgnoresThem) {
  auto a = session();
  sinks.add(a);
  sinks.push(picture, 1);
  // The queued work item holds its own reference until it runs.
  EXPECT_GT(picture.use_count(), 1);
  dispatcher.runUntilIdle();
  // Once closed, a session ignores later pictures, so its count stays at 1.
  a->close();
  sinks.push(picture, 2);
  dispatcher.runUntilIdle();
  EXPECT_EQ(a->framesPushed(), 1);
}

TEST_F(FrameSinksTest, ASessionLetGoOfDuringAPushClosesOnItsOwnQueueNotTheCapturers) {
  auto capture = dispatcher.makeSerial("tessaly.capture");
  std::optional<bool> closedOnCapture;
  // Set before the viewer is created, since BareFactory copies the hook into the connection at
  // make time.
  factory.onClose = [&] { closedOnCapture = capture->isCurrent(); };
  HookedDispatcher hooked(dispatcher);
  // The viewer uses the hooked dispatcher so its feeder queue is wrapped; the factory and main
  // queue are the plain ones.
  auto viewer = PeerSession::create(hooked, factory, {}, dispatcher.main(), {});
  ASSERT_TRUE(viewer);
  sinks.add(viewer);
  // The viewer goes (removed and dropped on the main queue) just as the
  // capture queue hands it a picture.
  *hooked.onFeederPost = [&] {
    sinks.remove(viewer);
    viewer.reset();
  };
  // The push runs on the capture queue, so the hook drops the viewer while that queue is current.
  capture->post([&] { sinks.push(picture, 1); });
  dispatcher.runUntilIdle();
  // closedOnCapture stays empty if the connection was never closed during runUntilIdle.
  ASSERT_TRUE(closedOnCapture.has_value()) << "the session was not let go of";
  EXPECT_FALSE(*closedOnCapture);
}

TEST(HeldFrame, HoldsTheLatestFrameUntilTaken) {
  HeldFrame held;
  EXPECT_FALSE(held.take());
  auto first = PixelBuffer::allocate(2, 2), second = PixelBuffer::allocate(2, 2);
  std::weak_ptr<PixelBuffer> firstWeak = first;
  // The second store replaces the first frame, so once the test drops its own reference the first
  // buffer is freed.
  held.store(first, 10);
  held.store(second, 20);
  first.reset();
  EXPECT_TRUE(firstWeak.expired());  // replaced and released
  auto frame = held.take();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->buffer, second);
  EXPECT_EQ(frame->ns, 20);
  // take empties the holder, so a second take finds nothing until the next store.
  EXPECT_FALSE(held.take());
  held.store(second, 30);
  held.clear();
  EXPECT_FALSE(held.take());
}

// 4294967295u is the largest 32-bit unsigned value, which checks that the display holder keeps it
// whole. Writing nullopt to the text holder empties it again.
TEST(Holders, StartEmptyAndKeepTheLastWrite) {
  AtomicFlag flag;
  AtomicString text;
  AtomicDisplay display;
  EXPECT_FALSE(flag.value());
  EXPECT_FALSE(text.value());
  EXPECT_FALSE(display.value());
  flag.setValue(true);
  text.setValue("admin");
  display.setValue(4294967295u);
  EXPECT_TRUE(flag.value());
  EXPECT_EQ(text.value(), "admin");
  EXPECT_EQ(display.value(), 4294967295u);
  text.setValue(std::nullopt);
  EXPECT_FALSE(text.value());
}

}  // namespace
}  // namespace tessaly
