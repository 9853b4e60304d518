#include "TessalySupportApp/QtMainLoop.h"

#include <QMetaObject>
#include <QThread>

namespace tessaly::support {

void QtMainLoop::post(std::function<void()> work) {
  QObject* context = context_.data();
  if (!context) return;
  QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
}

bool QtMainLoop::runsOnCurrentThread() const {
  QObject* context = context_.data();
  return context && QThread::currentThread() == context->thread();
}

}  // namespace tessaly::support
