#include "TestSupport/XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace tessaly::test {

namespace {
bool runQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
}  // namespace

XvfbServer::XvfbServer(int width, int height, bool twoMonitors) : width_(width), height_(height) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) {
    error_ = "Xvfb is not installed";
    return;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  pid_ = fork();
  if (pid_ == 0) {
    // The server goes with the test process, even when the test dies.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(fds[1], 3);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "+extension", "RANDR",
          "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  // The number comes once the server is up, which on a busy machine may
  // take many seconds (the keymap alone is compiled by a program of its
  // own); the end of the pipe says the server failed. The limit only
  // bounds a hang.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (poll(&p, 1, 1000) <= 0) continue;
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    error_ = "Xvfb did not report a display";
    return;
  }
  display_ = ":" + number;
  if (twoMonitors) splitIntoMonitors(2);
}

bool XvfbServer::splitIntoMonitors(int count) {
  if (display_.empty() || count < 2) return false;
  const int each = width_ / count;
  const std::string env = "DISPLAY=" + display_ + " ";
  const std::string mmw = std::to_string(each * 254 / 960);
  const std::string mmh = std::to_string(height_ * 254 / 960);
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    const std::string name = i == 0 ? "LEFT" : i == count - 1 ? "RIGHT" : "MIDDLE" + std::to_string(i);
    ok = runQuiet(env + "xrandr --setmonitor " + name + " " + std::to_string(each) + "/" + mmw + "x" +
                  std::to_string(height_) + "/" + mmh + "+" + std::to_string(i * each) + "+0 " +
                  (i == 0 ? "screen" : "none")) &&
         ok;
  }
  return ok;
}

XvfbServer::~XvfbServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

}  // namespace tessaly::test
