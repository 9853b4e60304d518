#pragma once
// A sound server that never answers: a Unix socket that takes connections
// into its backlog and never reads them, as a hung PulseAudio server would.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tessaly::test {

class SilentSoundServer {
 public:
  SilentSoundServer() {
    char folder[] = "/tmp/tessaly-silent.XXXXXX";
    if (!mkdtemp(folder)) return;
    folder_ = folder;
    path_ = folder_ + "/native";
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0) {
      path_.clear();
    }
  }
  ~SilentSoundServer() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
    if (!folder_.empty()) rmdir(folder_.c_str());
  }
  SilentSoundServer(const SilentSoundServer&) = delete;
  SilentSoundServer& operator=(const SilentSoundServer&) = delete;

  bool ok() const { return !path_.empty(); }
  // The server's address as libpulse takes it.
  std::string address() const { return "unix:" + path_; }

 private:
  int fd_ = -1;
  std::string folder_;
  std::string path_;
};

}  // namespace tessaly::test
