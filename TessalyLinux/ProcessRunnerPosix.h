#pragma once
// Starts a tool with posix_spawn, reads its standard output through a pipe
// while it runs, and waits for it through a process descriptor, so that the
// time limit holds also for a tool that closed its output and went on
// running. A tool past its limit gets SIGKILL and is reaped.

#include "TessalyCore/Platform/ProcessRunner.h"

namespace tessaly {

class ProcessRunnerPosix final : public ProcessRunner {
 public:
  std::optional<std::string> run(const Request& request) override;
};

}  // namespace tessaly
