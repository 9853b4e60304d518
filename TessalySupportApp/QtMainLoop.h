#pragma once
// Qt's GUI thread as the dispatcher's main queue: main-queue work runs in
// the Qt event loop, so the host, signalling and the window share one thread.

#include <QObject>
#include <QPointer>

#include "TessalyCore/Support/MainLoop.h"

namespace tessaly::support {

class QtMainLoop final : public MainLoop {
 public:
  // `context` lives on the GUI thread; work handed over after it went is dropped.
  explicit QtMainLoop(QObject* context) : context_(context) {}

  void post(std::function<void()> work) override;
  bool runsOnCurrentThread() const override;

 private:
  QPointer<QObject> context_;
};

}  // namespace tessaly::support
