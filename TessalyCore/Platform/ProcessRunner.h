#pragma once
// Runs a system tool as a child process and hands back what it wrote to its
// standard output. The Linux backend (TessalyLinux/ProcessRunnerPosix)
// starts the tool itself, without a shell; tests script the answers.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class ProcessRunner {
 public:
  struct Request {
    // The tool's absolute path.
    std::string tool;
    // Handed to the tool exactly as given (no shell, no quoting).
    std::vector<std::string> arguments;
    // Set in the tool's environment on top of this process's own.
    std::map<std::string, std::string> environment;
    // The tool is killed once this much time has passed; noTimeLimit:
    // never.
    Duration timeLimit = std::chrono::seconds(5);
  };

  static constexpr Duration noTimeLimit = Duration::max();

  virtual ~ProcessRunner() = default;

  // The tool's standard output when it exited with status 0; nothing when it
  // could not be started, exited with another status or a signal, or was
  // killed at the time limit. Its standard input and error are the null
  // device. Blocks the calling thread until the tool has gone, so call it
  // on a queue that may wait (never the main queue). Any thread.
  virtual std::optional<std::string> run(const Request& request) = 0;
};

// The system's runner (on Linux: posix_spawn).
std::shared_ptr<ProcessRunner> makeSystemProcessRunner();

}  // namespace tessaly
