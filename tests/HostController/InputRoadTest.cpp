// The road of a viewer's input: frames of "pointer" and input commands on
// "control" go from the thread that received them straight to the
// injector's queue, for the primary viewer and for a watcher in control,
// without any work on the main queue; the commands that need the
// controller still go there, in arrival order. Whether the viewer may still
// act is decided on the injector's queue, in order with the release of what
// is held: input checked where it arrived, then held up on its way while
// control moves or its viewer leaves, never reaches the desktop.
#include <atomic>
#include <mutex>

#include "HostController/WatcherFixture.h"
#include "TestSupport/HostInside.h"

using namespace tessaly;
using namespace tessaly::test;

namespace {

// The test's virtual dispatcher, with a main queue that counts what is
// posted to it and an injector's queue that the test can hold: what is
// posted to it meanwhile waits, in order, until it is let go.
class MainCounting final : public Dispatcher {
 public:
  explicit MainCounting(VirtualDispatcher& inner) : inner_(inner), main_(inner.main(), posts) {}

  Executor& main() override { return main_; }
  Executor& global() override { return inner_.global(); }
  std::shared_ptr<Executor> makeSerial(const std::string& label) override {
    auto queue = inner_.makeSerial(label);
    if (label != InputInjector::queueLabel) return queue;
    return input_ = std::make_shared<Holding>(std::move(queue));
  }
  WallClock& wallClock() override { return inner_.wallClock(); }

  void holdInput() { input_->hold(); }
  void letInputGo() { input_->letGo(); }

  std::atomic<int> posts{0};

 private:
  class Holding final : public Executor {
   public:
    explicit Holding(std::shared_ptr<Executor> inner) : inner_(std::move(inner)) {}
    void post(std::function<void()> work) override {
      {
        std::lock_guard lock(mutex_);
        if (held_) {
          waiting_.push_back(std::move(work));
          return;
        }
      }
      inner_->post(std::move(work));
    }
    TaskHandle postAfter(Duration delay, std::function<void()> work, Duration leeway) override {
      return inner_->postAfter(delay, std::move(work), leeway);
    }
    MonoTime now() const override { return inner_->now(); }
    bool isCurrent() const override { return inner_->isCurrent(); }
    const std::string& label() const override { return inner_->label(); }

    void hold() {
      std::lock_guard lock(mutex_);
      held_ = true;
    }
    void letGo() {
      std::lock_guard lock(mutex_);
      held_ = false;
      for (auto& work : waiting_) inner_->post(std::move(work));
      waiting_.clear();
    }

   private:
    const std::shared_ptr<Executor> inner_;
    std::mutex mutex_;
    bool held_ = false;
    std::vector<std::function<void()>> waiting_;
  };

  class Counting final : public Executor {
   public:
    Counting(Executor& inner, std::atomic<int>& posts) : inner_(inner), posts_(posts) {}
    void post(std::function<void()> work) override {
      ++posts_;
      inner_.post(std::move(work));
    }
    TaskHandle postAfter(Duration delay, std::function<void()> work, Duration leeway) override {
      ++posts_;
      return inner_.postAfter(delay, std::move(work), leeway);
    }
    MonoTime now() const override { return inner_.now(); }
    bool isCurrent() const override { return inner_.isCurrent(); }
    const std::string& label() const override { return inner_.label(); }

   private:
    Executor& inner_;
    std::atomic<int>& posts_;
  };

  VirtualDispatcher& inner_;
  Counting main_;
  std::shared_ptr<Holding> input_;
};

class InputRoad : public WatcherFixture {
 protected:
  InputRoad() {
    auto p = platform();
    p.dispatcher = &counting;
    host = HostController::make(p, macId, "wss://home.example/ws", std::nullopt, firebaseConfig(), pairing, nullptr);
    observe(*host);
    bringUp(*host, relays.back());
    bringUp(*host, firebases.back());
  }
  // The host holds the counting dispatcher, which goes before the fixture's own members.
  ~InputRoad() override { host.reset(); }

  // Plays `text` on `label` of `record` and answers how much was posted to
  // the main queue while it was received, before any queue ran.
  int mainPostsFor(const std::shared_ptr<FakePeerRecord>& record, const std::string& text,
                   const std::string& label) {
    const int before = counting.posts.load();
    record->channel(label)->receive(text, false);
    return counting.posts.load() - before;
  }

  MainCounting counting{dispatcher};
};

TEST_F(InputRoad, InputGoesToTheInjectorWithoutTheMainQueueForTheViewerInControl) {
  primaryIn();
  watcherIn("w1");
  const std::string move = R"({"t":"move","x":0.25,"y":0.75})";
  const std::string key = R"({"t":"key","code":"KeyA","down":true})";
  poster->take();

  struct Case {
    const char* name;
    const char* text;
    const char* label;
  };
  auto play = [&](const std::shared_ptr<FakePeerRecord>& record) {
    for (const auto& [name, text, label] : {Case{"move on pointer", move.c_str(), "pointer"},
                                            Case{"move on control", move.c_str(), "control"},
                                            Case{"key on control", key.c_str(), "control"}}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(mainPostsFor(record, text, label), 0);
      dispatcher.runUntilIdle();
      EXPECT_FALSE(poster->take().empty());
    }
  };
  {
    SCOPED_TRACE("the primary viewer");
    play(primary);
  }
  frame(primary, R"({"t":"ctl-grant","to":"w1"})");
  ASSERT_EQ(inside(*host).viewer().controllerToken.value(), ControlHolder::watcher("w1"));
  poster->take();
  {
    SCOPED_TRACE("a watcher in control");
    play(records["w1"]);
  }
  EXPECT_EQ(mainPostsFor(primary, move, "pointer"), 0);
  dispatcher.runUntilIdle();
  EXPECT_TRUE(poster->take().empty()) << "the primary viewer no longer holds control";
}

TEST_F(InputRoad, CommandsThatNeedTheControllerStillGoToTheMainQueueInArrivalOrder) {
  primaryIn();
  EXPECT_EQ(mainPostsFor(primary, R"({"t":"pointer-local","on":true})", "control"), 1);
  EXPECT_EQ(mainPostsFor(primary, R"({"t":"pointer-local","on":false})", "control"), 1);
  EXPECT_EQ(mainPostsFor(primary, R"({"t":"audio","down":true})", "control"), 0) << "sound switches where it arrives";
  EXPECT_TRUE(inside(*host).viewer().soundOn.value());
  dispatcher.runUntilIdle();
  EXPECT_EQ(inside(*host).viewer().adminDrawsPointer, false) << "the later choice wins";
}

TEST_F(InputRoad, InputHeldUpOnItsWayWhileControlMovesOrItsViewerLeavesNeverReachesTheDesktop) {
  primaryIn();
  watcherIn("w1");
  watcherIn("w2");
  inside(*host).injector();  // the injector's queue is made on first use
  const std::string key = R"({"t":"key","code":"KeyA","down":true})";
  const std::string button = R"({"t":"btn","b":0,"down":true,"x":0.5,"y":0.5})";
  const std::string move = R"({"t":"move","x":0.25,"y":0.75})";
  auto leave = [&](const std::string& session) {
    SignalMessage left("peer-left");
    left.session = session;
    play(fb(), left);
  };
  struct Step {
    const char* name;
    std::function<std::shared_ptr<FakePeerRecord>()> holder;
    std::function<void()> before;  // puts the holder in control, unheld
    std::function<void()> change;  // while its input waits on its way
  };
  const Step steps[] = {
      {"handed from the primary viewer to a watcher", [&] { return primary; }, [] {},
       [&] { frame(primary, R"({"t":"ctl-grant","to":"w1"})"); }},
      {"handed from one watcher to another", [&] { return records["w1"]; }, [] {},
       [&] { frame(primary, R"({"t":"ctl-grant","to":"w2"})"); }},
      {"taken back from a watcher", [&] { return records["w2"]; }, [] {},
       [&] { frame(primary, R"({"t":"ctl-revoke"})"); }},
      {"the watcher in control is removed", [&] { return records["w1"]; },
       [&] { frame(primary, R"({"t":"ctl-grant","to":"w1"})"); },
       [&] { frame(primary, R"({"t":"ctl-kick","who":"w1"})"); }},
      {"the primary viewer's session ends", [&] { return primary; }, [] {}, [&] { leave("p1"); }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.before();
    dispatcher.runUntilIdle();
    poster->take();
    counting.holdInput();
    auto holder = s.holder();
    holder->channel("control")->receive(key, false);
    holder->channel("control")->receive(button, false);
    holder->channel("pointer")->receive(move, false);
    s.change();
    counting.letInputGo();
    dispatcher.runUntilIdle();
    const auto events = poster->take();
    EXPECT_TRUE(events.empty()) << "decided where it runs, after control moved: " << testing::PrintToString(events);
    EXPECT_TRUE(poster->keysDown().empty());
    EXPECT_TRUE(poster->buttonsDown().empty());
  }
}

}  // namespace
