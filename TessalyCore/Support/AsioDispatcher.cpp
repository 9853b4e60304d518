#include "TessalyCore/Support/AsioDispatcher.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <thread>
#include <vector>

#include "TessalyCore/Support/MainLoop.h"
#include "TessalyCore/Support/SharedQueue.h"
#include "TessalyCore/Support/WallClock.h"

namespace tessaly {

namespace asio = boost::asio;

namespace {

thread_local const Executor* tCurrent = nullptr;

struct CurrentScope {
  const Executor* previous;
  explicit CurrentScope(const Executor* e) : previous(tCurrent) { tCurrent = e; }
  ~CurrentScope() { tCurrent = previous; }
};

// A queue on an Asio executor: a strand for the main and serial queues, the
// blocking pool itself for the global queue.
template <class Ex>
class AsioQueue final : public Executor, public SharedQueue, public std::enable_shared_from_this<AsioQueue<Ex>> {
 public:
  // `pool`: what the queue keeps alive while it lives (a serial queue's pool).
  AsioQueue(Ex ex, std::string label, std::shared_ptr<const void> pool = {})
      : pool_(std::move(pool)), ex_(std::move(ex)), label_(std::move(label)), alive_(std::make_shared<bool>(true)) {}

  void post(std::function<void()> work) override {
    std::weak_ptr<bool> alive = alive_;
    asio::post(ex_, [this, alive, work = std::move(work)] {
      if (alive.expired()) return;
      CurrentScope scope(this);
      runPostedWork(*this, work);
    });
  }

  TaskHandle postAfter(Duration delay, std::function<void()> work, Duration) override {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto timer = std::make_shared<asio::steady_timer>(ex_);
    timer->expires_after(std::max(delay, Duration::zero()));
    std::weak_ptr<bool> alive = alive_;
    timer->async_wait([this, alive, flag, timer, work = std::move(work)](const boost::system::error_code& ec) {
      if (ec || alive.expired() || flag->load()) return;
      CurrentScope scope(this);
      runPostedWork(*this, work);
    });
    return TaskHandle(flag);
  }

  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  bool isCurrent() const override { return tCurrent == this; }
  const std::string& label() const override { return label_; }
  // Empty for the main and global queues, which the dispatcher owns alone.
  std::weak_ptr<const void> lifetime() const override { return this->weak_from_this(); }

 private:
  std::shared_ptr<const void> pool_;  // declared first, so it goes after the strand
  Ex ex_;
  std::string label_;
  std::shared_ptr<bool> alive_;
};

// The main queue on the application's loop. Its timers wait on a pool thread
// and hand their work to the loop when they fire.
class LoopQueue final : public Executor {
 public:
  LoopQueue(MainLoop& loop, asio::io_context::executor_type timers)
      : loop_(loop), timers_(std::move(timers)), open_(std::make_shared<std::atomic<bool>>(true)) {}

  void post(std::function<void()> work) override { hand(nullptr, std::move(work)); }

  TaskHandle postAfter(Duration delay, std::function<void()> work, Duration) override {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto timer = std::make_shared<asio::steady_timer>(timers_);
    timer->expires_after(std::max(delay, Duration::zero()));
    timer->async_wait([this, open = open_, flag, timer, work = std::move(work)](const boost::system::error_code& ec) mutable {
      if (ec || !open->load() || flag->load()) return;
      hand(flag, std::move(work));
    });
    return TaskHandle(flag);
  }

  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  bool isCurrent() const override { return tCurrent == this || loop_.runsOnCurrentThread(); }
  const std::string& label() const override { return label_; }

  // Work that the loop has not run yet is dropped when it comes to it.
  void close() { open_->store(false); }

 private:
  void hand(std::shared_ptr<std::atomic<bool>> cancelled, std::function<void()> work) {
    loop_.post([this, open = open_, cancelled = std::move(cancelled), work = std::move(work)] {
      if (!open->load() || (cancelled && cancelled->load())) return;
      CurrentScope scope(this);
      runPostedWork(*this, work);
    });
  }

  MainLoop& loop_;
  asio::io_context::executor_type timers_;
  const std::string label_ = "main";
  const std::shared_ptr<std::atomic<bool>> open_;
};

using Strand = asio::strand<asio::io_context::executor_type>;
using Pool = asio::io_context::executor_type;

// An io_context whose services can be shut down before it goes.
struct Context : asio::io_context {
  using asio::io_context::shutdown;
};

// An io_context with the threads that run it.
struct ThreadGroup {
  Context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;

  void start(unsigned count) {
    for (unsigned i = 0; i < count; ++i) threads.emplace_back([this] { io.run(); });
  }
  void stop() {
    guard.reset();
    io.stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

unsigned orDefault(unsigned count, unsigned most) {
  if (count != 0) return count;
  return std::clamp(std::thread::hardware_concurrency(), 2u, most);
}

}  // namespace

struct AsioDispatcher::Impl {
  // Kept by the dispatcher and by every serial queue made on it, and
  // declared first, so it goes last: a serial queue let go after the
  // dispatcher (by work still pending on the main and blocking queues when
  // the dispatcher ends, such as a peer session's delayed close, or by a
  // thread that outlived it, such as a capture thread that held its stream
  // last) still finds the services its strand and timers unlink from. The
  // dispatcher's end stops its threads and shuts its services down: the
  // work pending there is destroyed, and work posted later never runs.
  std::shared_ptr<ThreadGroup> serialPool = std::make_shared<ThreadGroup>();
  ThreadGroup mainThread;  // runs nothing when the application's loop is the main queue
  ThreadGroup blockingPool;
  std::unique_ptr<AsioQueue<Strand>> ownMain;
  std::unique_ptr<LoopQueue> loopMain;
  std::unique_ptr<AsioQueue<Pool>> global;
  bool stopped = false;
};

AsioDispatcher::AsioDispatcher(unsigned serialThreads) : AsioDispatcher(Options{.serialThreads = serialThreads}) {}

AsioDispatcher::AsioDispatcher(const Options& options) : impl_(std::make_unique<Impl>()) {
  if (options.mainLoop) {
    impl_->loopMain = std::make_unique<LoopQueue>(*options.mainLoop, impl_->serialPool->io.get_executor());
  } else {
    impl_->ownMain = std::make_unique<AsioQueue<Strand>>(asio::make_strand(impl_->mainThread.io), "main");
    impl_->mainThread.start(1);
  }
  impl_->global = std::make_unique<AsioQueue<Pool>>(impl_->blockingPool.io.get_executor(), "global");
  impl_->serialPool->start(orDefault(options.serialThreads, 8));
  impl_->blockingPool.start(orDefault(options.blockingThreads, 4));
}

AsioDispatcher::~AsioDispatcher() { shutdown(); }

void AsioDispatcher::shutdown() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->loopMain) impl_->loopMain->close();
  impl_->mainThread.stop();
  impl_->serialPool->stop();
  impl_->serialPool->io.shutdown();
  impl_->blockingPool.stop();
}

Executor& AsioDispatcher::main() {
  if (impl_->loopMain) return *impl_->loopMain;
  return *impl_->ownMain;
}

Executor& AsioDispatcher::global() { return *impl_->global; }

std::shared_ptr<Executor> AsioDispatcher::makeSerial(const std::string& label) {
  return std::make_shared<AsioQueue<Strand>>(asio::make_strand(impl_->serialPool->io), label, impl_->serialPool);
}

WallClock& AsioDispatcher::wallClock() { return SystemWallClock::shared(); }

}  // namespace tessaly
