#pragma once
// Answers "what kind of network is this?" with one line for the diagnostics
// of a viewer session (see NetworkKind::line), from a path monitor that runs
// on the probe's own serial queue "pellora.network-probe".
//
// Threads: warm() and describe() may be called from any thread and only
// enqueue; every other state lives on the probe's queue, and completions run
// there, so a caller hops to its own queue before touching its own state.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Platform/NetworkPathMonitor.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class NetworkProbe final : public std::enable_shared_from_this<NetworkProbe> {
 public:
  static constexpr const char* queueLabel = "pellora.network-probe";
  // A caller waiting for the first path is answered after at most this long.
  static constexpr Duration firstPathWait = std::chrono::seconds(1);

  // One probe serves the whole process (the host controller makes it at
  // start-up); its monitor runs for the probe's life.
  static std::shared_ptr<NetworkProbe> make(Dispatcher& dispatcher, std::unique_ptr<NetworkPathMonitor> monitor);

  // Starts the monitor if it is not running yet.
  void warm();
  // Calls `completion` exactly once, on the probe's queue, with the line: at
  // once when a path is known, else with the first path update or after
  // `firstPathWait`, whichever comes first.
  void describe(std::function<void(std::string)> completion);

  // The line for a path; without a satisfied path it is "network: unknown".
  static std::string text(const std::optional<NetworkPath>& path);

  struct Token {};
  NetworkProbe(Token, std::shared_ptr<Executor> queue, std::unique_ptr<NetworkPathMonitor> monitor);
  ~NetworkProbe();

 private:
  void startLocked();
  void received(NetworkPath path);
  void answerWaiters();

  std::shared_ptr<Executor> queue_;
  // Queue-only state.
  std::unique_ptr<NetworkPathMonitor> monitor_;
  bool started_ = false;
  std::optional<NetworkPath> path_;
  std::vector<std::function<void(std::string)>> waiters_;
};

}  // namespace tessaly
