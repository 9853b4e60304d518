#pragma once
// The main queue on Qt's GUI thread: posted work and timers run in the Qt
// event loop, so the host, signalling and the window share one thread. The
// other queues come from another dispatcher.

#include <QObject>
#include <QPointer>

#include "TessalyCore/Support/Executor.h"

namespace tessaly::support {

class QtMainQueue final : public Executor {
 public:
  // `context` lives on the GUI thread for as long as the queue is used.
  explicit QtMainQueue(QObject* context);

  void post(std::function<void()> work) override;
  TaskHandle postAfter(Duration delay, std::function<void()> work, Duration leeway = Duration::zero()) override;
  MonoTime now() const override;
  bool isCurrent() const override;
  const std::string& label() const override { return label_; }

 private:
  void run(const std::function<void()>& work) const;

  QPointer<QObject> context_;
  std::string label_ = "main";
};

// A dispatcher whose main queue is the Qt loop; the global queue, the serial
// queues and the wall clock are another dispatcher's.
class QtDispatcher final : public Dispatcher {
 public:
  QtDispatcher(QObject* context, Dispatcher& others) : main_(context), others_(others) {}

  Executor& main() override { return main_; }
  Executor& global() override { return others_.global(); }
  std::shared_ptr<Executor> makeSerial(const std::string& label) override { return others_.makeSerial(label); }
  WallClock& wallClock() override { return others_.wallClock(); }

 private:
  QtMainQueue main_;
  Dispatcher& others_;
};

}  // namespace tessaly::support
