#include "TessalyCore/Support/Executor.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "TessalyCore/Support/Log.h"
#include "TessalyCore/Support/SharedQueue.h"

namespace tessaly {

namespace {
struct Repeater : std::enable_shared_from_this<Repeater> {
  Executor* queue;
  // Set for a shared queue: its owner may let go of it while a run is under
  // way, on another thread, right after the run's last look at the handle.
  bool shared = false;
  std::weak_ptr<const void> queueLife;
  Duration interval;
  Duration leeway;
  std::function<void()> work;
  TaskHandle handle;
  MonoTime next;

  void arm() {
    auto self = shared_from_this();
    auto delay = next - queue->now();
    if (delay < Duration::zero()) delay = Duration::zero();
    queue->postAfter(
        delay,
        [self] {
          // Held until the next run is set up; a queue already gone runs nothing more.
          auto life = self->queueLife.lock();
          if (self->shared && !life) return;
          if (self->handle.isCancelled()) return;
          self->work();
          if (self->handle.isCancelled()) return;
          // Keep the cadence fixed to the start, but never fall behind by
          // more than one interval after a slow run.
          self->next += self->interval;
          if (self->next < self->queue->now()) self->next = self->queue->now() + self->interval;
          self->arm();
        },
        leeway);
  }
};
}  // namespace

namespace {
[[noreturn]] void endAfterThrow(const Executor& queue, const char* what) noexcept {
  std::string line = "posted work on queue \"" + queue.label() + "\" threw (" + what + "); ending the process";
  try {
    Log::error(line);
  } catch (...) {
    // The message below still says what happened.
  }
  std::fprintf(stderr, "tessaly: %s\n", line.c_str());
  std::fflush(stderr);
  std::abort();
}
}  // namespace

void runPostedWork(const Executor& queue, const std::function<void()>& work) noexcept {
  try {
    work();
  } catch (const std::exception& e) {
    endAfterThrow(queue, e.what());
  } catch (...) {
    endAfterThrow(queue, "an exception that is not a std::exception");
  }
}

TaskHandle Executor::every(Duration interval, std::function<void()> work, Duration leeway) {
  auto r = std::make_shared<Repeater>();
  r->queue = this;
  // On a shared queue each run holds the queue until it has set up the
  // next one: its owner may let go of it at any time, from any thread.
  // (A queue that is not shared after all lives as long as its dispatcher.)
  if (const auto* shared = dynamic_cast<const SharedQueue*>(this)) {
    r->queueLife = shared->lifetime();
    r->shared = r->queueLife.lock() != nullptr;
  }
  r->interval = interval;
  r->leeway = leeway;
  r->work = std::move(work);
  r->handle = TaskHandle(std::make_shared<std::atomic<bool>>(false));
  r->next = now() + interval;
  r->arm();
  return r->handle;
}

}  // namespace tessaly
