#include "TessalySupportApp/QtMainQueue.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <cstdlib>
#include <exception>

#include "TessalyCore/Support/Log.h"

namespace tessaly::support {

QtMainQueue::QtMainQueue(QObject* context) : context_(context) {}

void QtMainQueue::run(const std::function<void()>& work) const {
  // Posted work must not throw: a throw here is a fault, never something to
  // carry on from.
  try {
    work();
  } catch (const std::exception& error) {
    Log::error("work on the queue \"" + label_ + "\" threw: " + error.what() + "; ending the process");
    std::abort();
  } catch (...) {
    Log::error("work on the queue \"" + label_ + "\" threw; ending the process");
    std::abort();
  }
}

void QtMainQueue::post(std::function<void()> work) {
  QObject* context = context_.data();
  if (!context) return;
  QMetaObject::invokeMethod(
      context, [this, work = std::move(work)] { run(work); }, Qt::QueuedConnection);
}

TaskHandle QtMainQueue::postAfter(Duration delay, std::function<void()> work, Duration) {
  TaskHandle handle(std::make_shared<std::atomic<bool>>(false));
  auto due = now() + delay;
  post([this, handle, due, work = std::move(work)]() mutable {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now());
    int ms = left.count() > 0 ? static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)) : 0;
    QTimer::singleShot(ms, Qt::PreciseTimer, context_.data(), [this, handle, work = std::move(work)] {
      if (!handle.isCancelled()) run(work);
    });
  });
  return handle;
}

MonoTime QtMainQueue::now() const { return std::chrono::steady_clock::now(); }

bool QtMainQueue::isCurrent() const {
  QObject* context = context_.data();
  return context && QThread::currentThread() == context->thread();
}

}  // namespace tessaly::support
