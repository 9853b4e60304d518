#include "TessalyLinux/XEventThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tessaly::x11 {

struct EventThread::Impl {
  int wake = -1;
  std::mutex lock;
  std::deque<std::function<void()>> work;
  bool stopping = false;
  EventHandler onEvent;
  std::thread thread;

  void run(Connection& c) {
    Display* dpy = c.display();
    for (;;) {
      std::deque<std::function<void()>> batch;
      bool stop = false;
      {
        std::lock_guard guard(lock);
        batch.swap(work);
        stop = stopping;
      }
      for (auto& w : batch) w();
      if (stop) return;
      while (!c.lost() && XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (onEvent) onEvent(event);
      }
      if (!c.lost()) XFlush(dpy);
      pollfd fds[2] = {{wake, POLLIN, 0}, {c.lost() ? -1 : ConnectionNumber(dpy), POLLIN, 0}};
      {
        std::lock_guard guard(lock);
        if (!work.empty() || stopping) continue;
      }
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        uint64_t count = 0;
        (void)!read(wake, &count, sizeof count);
      }
      if (fds[1].revents & (POLLHUP | POLLERR)) c.markLost();
    }
  }

  void signal() {
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }
};

std::unique_ptr<EventThread> EventThread::start(const std::optional<std::string>& display, EventHandler onEvent) {
  auto connection = Connection::open(display);
  if (!connection) return nullptr;
  std::unique_ptr<EventThread> t(new EventThread());
  t->connection_ = std::move(connection);
  t->impl_ = std::make_unique<Impl>();
  t->impl_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (t->impl_->wake < 0) return nullptr;
  t->impl_->onEvent = std::move(onEvent);
  Impl* impl = t->impl_.get();
  Connection* c = t->connection_.get();
  impl->thread = std::thread([impl, c] { impl->run(*c); });
  return t;
}

EventThread::~EventThread() {
  if (!impl_) return;
  if (impl_->thread.joinable()) {
    {
      std::lock_guard guard(impl_->lock);
      impl_->stopping = true;
    }
    impl_->signal();
    impl_->thread.join();
  }
  if (impl_->wake >= 0) close(impl_->wake);
}

void EventThread::post(std::function<void()> work) {
  {
    std::lock_guard guard(impl_->lock);
    impl_->work.push_back(std::move(work));
  }
  impl_->signal();
}

void EventThread::call(const std::function<void()>& work) {
  if (isCurrent()) return work();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  post([&] {
    work();
    std::lock_guard guard(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock guard(m);
  cv.wait(guard, [&] { return done; });
}

bool EventThread::isCurrent() const { return impl_->thread.get_id() == std::this_thread::get_id(); }

}  // namespace tessaly::x11
