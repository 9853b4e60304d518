// Real child processes: output, exit status, environment, a tool that
// cannot start, output larger than a pipe holds, and the time limit for a
// tool that hangs, also after closing its output.
#include <gtest/gtest.h>

#include "TessalyLinux/ProcessRunnerPosix.h"

using namespace tessaly;
using namespace std::chrono_literals;

namespace {

std::optional<std::string> sh(const std::string& script, std::map<std::string, std::string> environment = {},
                              Duration limit = std::chrono::seconds(20)) {
  ProcessRunnerPosix runner;
  ProcessRunner::Request request;
  request.tool = "/bin/sh";
  request.arguments = {"-c", script};
  request.environment = std::move(environment);
  request.timeLimit = limit;
  return runner.run(request);
}

TEST(ProcessRunnerPosix, AnswersTheOutputOfAToolThatExitedWithZeroOnly) {
  EXPECT_EQ(sh("printf 'one\\ntwo'; echo oops >&2"), "one\ntwo") << "standard error is not kept";
  EXPECT_EQ(sh("printf ''"), "");
  EXPECT_EQ(sh("echo some; exit 3"), std::nullopt);
  EXPECT_EQ(sh("kill -TERM $$"), std::nullopt) << "ended by a signal";
  EXPECT_EQ(sh("cat"), "") << "standard input is empty";

  ProcessRunnerPosix runner;
  ProcessRunner::Request missing;
  missing.tool = "/nonexistent/tool";
  EXPECT_EQ(runner.run(missing), std::nullopt);
}

TEST(ProcessRunnerPosix, SetsTheGivenEnvironmentOnTopOfItsOwn) {
  setenv("TESSALY_RUNNER_KEPT", "kept", 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  EXPECT_EQ(sh("printf '%s %s' \"$LC_ALL\" \"$TESSALY_RUNNER_KEPT\"", {{"LC_ALL", "C"}}), "C kept");
  unsetenv("LC_ALL");
  unsetenv("TESSALY_RUNNER_KEPT");
}

TEST(ProcessRunnerPosix, ReadsOutputLargerThanThePipeWhileTheToolRuns) {
  const auto out = sh("head -c 300000 /dev/zero | tr '\\0' x");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 300000u);
  EXPECT_EQ(out->find_first_not_of('x'), std::string::npos);
}

TEST(ProcessRunnerPosix, KillsAToolAtItsTimeLimit) {
  EXPECT_EQ(sh("printf partial; exec sleep 60", {}, 200ms), std::nullopt);
  EXPECT_EQ(sh("exec >&-; exec sleep 60", {}, 200ms), std::nullopt) << "also after it closed its output";
  EXPECT_EQ(sh("sleep 0.2; printf done", {}, ProcessRunner::noTimeLimit), "done") << "no limit at all";
}

}  // namespace
