#pragma once
// Turns SIGTERM, SIGINT and SIGHUP into a call on the Qt main loop (through
// a pipe the handler writes one byte to), so a request to end runs the
// clean shutdown instead of killing the process.

#include <functional>

#include <QObject>

class QSocketNotifier;

namespace tessaly::support {

class SignalBridge final : public QObject {
 public:
  // One bridge per process.
  explicit SignalBridge(std::function<void(int signal)> handler, QObject* parent = nullptr);
  ~SignalBridge() override;

 private:
  std::function<void(int)> handler_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace tessaly::support
