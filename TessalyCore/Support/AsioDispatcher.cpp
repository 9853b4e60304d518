#include "TessalyCore/Support/AsioDispatcher.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <thread>
#include <vector>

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

template <class Ex>
class AsioQueue final : public Executor {
 public:
  AsioQueue(Ex ex, std::string label) : ex_(std::move(ex)), label_(std::move(label)), alive_(std::make_shared<bool>(true)) {}

  void post(std::function<void()> work) override {
    std::weak_ptr<bool> alive = alive_;
    asio::post(ex_, [this, alive, work = std::move(work)] {
      if (alive.expired()) return;
      CurrentScope scope(this);
      work();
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
      work();
    });
    return TaskHandle(flag);
  }

  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  bool isCurrent() const override { return tCurrent == this; }
  const std::string& label() const override { return label_; }

 private:
  Ex ex_;
  std::string label_;
  std::shared_ptr<bool> alive_;
};

using Strand = asio::strand<asio::io_context::executor_type>;
using Pool = asio::io_context::executor_type;

}  // namespace

struct AsioDispatcher::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  std::unique_ptr<AsioQueue<Strand>> main;
  std::unique_ptr<AsioQueue<Pool>> global;
  bool stopped = false;
};

AsioDispatcher::AsioDispatcher(unsigned threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  impl_->main = std::make_unique<AsioQueue<Strand>>(asio::make_strand(impl_->io), "main");
  impl_->global = std::make_unique<AsioQueue<Pool>>(impl_->io.get_executor(), "global");
  for (unsigned i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

AsioDispatcher::~AsioDispatcher() { shutdown(); }

void AsioDispatcher::shutdown() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

Executor& AsioDispatcher::main() { return *impl_->main; }
Executor& AsioDispatcher::global() { return *impl_->global; }

std::shared_ptr<Executor> AsioDispatcher::makeSerial(const std::string& label) {
  return std::make_shared<AsioQueue<Strand>>(asio::make_strand(impl_->io), label);
}

WallClock& AsioDispatcher::wallClock() { return SystemWallClock::shared(); }

}  // namespace tessaly
