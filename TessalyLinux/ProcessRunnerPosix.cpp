#include "TessalyLinux/ProcessRunnerPosix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace tessaly {

namespace {

// This process's environment with `overrides` set on top.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos && overrides.count(entry.substr(0, eq))) continue;
    out.push_back(entry);
  }
  for (const auto& [key, value] : overrides) out.push_back(key + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

int pidDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Whether the child has gone; reaps it and stores its status.
bool reaped(pid_t pid, int& status) {
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return r < 0;  // someone else reaped it: gone all the same
  }
}

}  // namespace

std::optional<std::string> ProcessRunnerPosix::run(const Request& request) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The child starts with default signal handling and nothing blocked,
  // whatever this process has set up for its own threads.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvTexts{request.tool};
  argvTexts.insert(argvTexts.end(), request.arguments.begin(), request.arguments.end());
  auto argv = pointers(argvTexts);
  auto envTexts = environmentWith(request.environment);
  auto envp = pointers(envTexts);

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, request.tool.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return std::nullopt;
  }

  const auto deadline = request.timeLimit == noTimeLimit ? std::chrono::steady_clock::time_point::max()
                                                          : std::chrono::steady_clock::now() + request.timeLimit;
  const int child = pidDescriptor(pid);
  int reading = out[0];
  bool gone = false;
  int status = 0;
  std::string output;
  // Reads to the end of the output first, then waits for the exit.
  while (reading >= 0 || !gone) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (reading < 0 && child < 0) {
      // No process descriptor: the output has ended, wait for the exit.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      gone = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (reading >= 0) fds[n++] = {reading, POLLIN, 0};
    if (child >= 0 && !gone) fds[n++] = {child, POLLIN, 0};
    const int ready = poll(fds, n, static_cast<int>(std::min<int64_t>(left.count(), 1000 * 60)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == reading) {
        char buffer[4096];
        const ssize_t got = read(reading, buffer, sizeof buffer);
        if (got > 0) {
          output.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          close(reading);
          reading = -1;
        }
      } else if (reaped(pid, status)) {
        gone = true;
      }
    }
  }
  if (reading >= 0) close(reading);
  if (!gone) {
    // Past the time limit.
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (child >= 0) close(child);
    return std::nullopt;
  }
  if (child >= 0) close(child);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

std::shared_ptr<ProcessRunner> makeSystemProcessRunner() { return std::make_shared<ProcessRunnerPosix>(); }

}  // namespace tessaly
