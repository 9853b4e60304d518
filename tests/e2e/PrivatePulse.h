#pragma once
// A PulseAudio daemon of one test's own, with a null sink as its only sink,
// that the test may kill: PULSE_SERVER points the process's sound at it for
// the object's life. The shared daemon of the test environment stays
// untouched, so tests that run beside this one keep their sound.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TessalyLinux/SystemAudioSourcePulse.h"
#include "TestSupport/TempFolder.h"

extern char** environ;

namespace tessaly::test {

class PrivatePulse {
 public:
  PrivatePulse() {
    const char* old = std::getenv("PULSE_SERVER");
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    server_ = "unix:" + (folder_.path() / "native").string();
    setenv("PULSE_SERVER", server_.c_str(), 1);
    start();
  }
  ~PrivatePulse() {
    kill();
    if (saved_) setenv("PULSE_SERVER", saved_->c_str(), 1);
    else unsetenv("PULSE_SERVER");
  }
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  // Whether the daemon takes clients (waits up to 10 s for it).
  bool ok() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (SystemAudioSourcePulse::serverReachable(server_, std::chrono::milliseconds(500))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Kills the daemon at once (SIGKILL): its clients lose it without a word.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  void start() {
    const std::string home = "HOME=" + folder_.path().string();
    const std::string runtime = "XDG_RUNTIME_DIR=" + folder_.path().string();
    std::vector<std::string> args{"pulseaudio",
                                  "-n",
                                  "--daemonize=no",
                                  "--use-pid-file=no",
                                  "--exit-idle-time=-1",
                                  "--disallow-exit=yes",
                                  "--log-target=stderr",
                                  "--log-level=0",
                                  "--load=module-native-protocol-unix auth-anonymous=1 socket=" +
                                      (folder_.path() / "native").string(),
                                  "--load=module-null-sink sink_name=e2e_sink rate=48000 channels=2 format=s16le",
                                  "--load=module-always-sink"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its own home and runtime folder: nothing of the shared daemon's.
    std::vector<std::string> env{home, runtime, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  }

  TempFolder folder_;
  std::string server_;
  std::optional<std::string> saved_;
  pid_t pid_ = -1;
};

}  // namespace tessaly::test
