#include "TessalySupportApp/InstanceLockLinux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly::support {

namespace {

using Clock = std::chrono::steady_clock;
// How long either side waits for the other's one line.
constexpr int lineTimeoutMs = 2000;
// How often a start looks again while the lock is held but nobody answers
// yet (a copy between taking the lock and listening, or one that just died).
constexpr auto retryPause = std::chrono::milliseconds(50);

bool socketAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

// One line from `fd` (without its line feed), waiting at most the line timeout.
std::string readLine(int fd) {
  std::string line;
  const auto deadline = Clock::now() + std::chrono::milliseconds(lineTimeoutMs);
  while (line.size() < 64) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return {};
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return {};
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

bool writeAll(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Whether the process at the other end of the local socket `fd` (the one
// that connected, or the one that listened) runs as this user.
bool peerIsThisUser(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer && peer.uid == geteuid();
}

// A folder only this user may enter: a real folder (not a link) of this
// user's own, without any access for group or others. Made so first when
// `make` and it is missing. A folder that fails is left as it is: one open
// to others may hold what they put there.
bool privateFolder(const std::string& path, bool make) {
  if (path.empty() || path.front() != '/') return false;
  if (make) (void)mkdir(path.c_str(), 0700);
  struct stat seen {};
  return lstat(path.c_str(), &seen) == 0 && S_ISDIR(seen.st_mode) && seen.st_uid == geteuid() &&
         (seen.st_mode & 077) == 0;
}

}  // namespace

InstanceLockLinux::InstanceLockLinux(Executor& main, std::string folder, std::chrono::milliseconds patience)
    : main_(main), folder_(std::move(folder)), patience_(patience) {
  stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

InstanceLockLinux::~InstanceLockLinux() {
  release();
  closeFd(stop_);
}

std::string InstanceLockLinux::runtimeFolder(const Places& places) {
  if (privateFolder(places.runtime, false)) return places.runtime;
  if (!places.runtime.empty()) {
    Log::warn("the runtime folder (XDG_RUNTIME_DIR) is not this user's alone: the one-copy lock is kept elsewhere");
  }
  // The name every copy of this user finds, whatever its environment; in a
  // folder that all accounts may write, so another may have taken it.
  const std::string shared = places.temporary + "/tessaly-support-" + std::to_string(getuid());
  if (privateFolder(shared, true)) return shared;
  Log::warn(shared + " is not this user's alone: the one-copy lock is kept in the home folder");
  if (!places.home.empty()) {
    const std::string cache = places.home + "/.cache";
    (void)mkdir(cache.c_str(), 0700);
    struct stat seen {};
    // Nobody else may rename the folder inside it.
    bool ours = lstat(cache.c_str(), &seen) == 0 && S_ISDIR(seen.st_mode) && seen.st_uid == geteuid();
    if (ours && privateFolder(cache + "/tessaly-support", true)) return cache + "/tessaly-support";
  }
  return {};
}

std::string InstanceLockLinux::runtimeFolder() {
  auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  return runtimeFolder({variable("XDG_RUNTIME_DIR"), "/tmp", variable("HOME")});
}

void InstanceLockLinux::claim(std::function<void(Claim)> done, std::function<void()> show) {
  std::lock_guard lock(mutex_);
  if (released_ || thread_.joinable()) return;
  thread_ = std::thread([this, done = std::move(done), show = std::move(show)] { run(done, show); });
}

void InstanceLockLinux::run(std::function<void(Claim)> done, std::function<void()> show) {
  auto report = [this, &done](Claim claim) { main_.post([done, claim] { done(claim); }); };
  // Any folder that others could enter would let them hold the lock or
  // answer in this user's place: rather no start than a rule that is off.
  if (folder_.empty()) {
    Log::warn("no folder of this user's own for the one-copy lock: this copy cannot check for another and builds "
              "no host");
    return report(Claim::unguarded);
  }
  const auto deadline = Clock::now() + patience_;
  for (;;) {
    int lockFd = open((folder_ + "/" + lockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) {
      Log::warn(std::string("cannot open the one-copy lock (") + std::strerror(errno) +
                "): this copy does not check for another");
      return report(Claim::held);
    }
    if (flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
      lock_ = lockFd;
      if (!listenOn()) Log::warn("cannot listen for later starts: they will not bring this window forward");
      report(Claim::held);
      return serve(show);
    }
    close(lockFd);

    int waitOn = -1;
    Answer answer = ask(waitOn);
    if (answer == Answer::shown) return report(Claim::handedOver);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      closeFd(waitOn);
      return report(Claim::unanswered);
    }
    // A leaving copy closes the connection once it has let go.
    bool stopped = answer == Answer::leaving ? pause(waitOn, left) : pause(-1, std::min(left, retryPause));
    closeFd(waitOn);
    if (stopped) return;
  }
}

bool InstanceLockLinux::listenOn() {
  const std::string path = folder_ + "/" + socketName;
  sockaddr_un address{};
  if (!socketAddress(path, address)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // What is there was left by a copy that is gone: the lock is ours.
  (void)unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return false;
  }
  listener_ = fd;
  return true;
}

InstanceLockLinux::Answer InstanceLockLinux::ask(int& waitOn) {
  sockaddr_un address{};
  if (!socketAddress(folder_ + "/" + socketName, address)) return Answer::none;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Answer::none;
  // Only a copy of this user's own may answer: another account's process
  // could claim to be one and end this start.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !peerIsThisUser(fd) ||
      !writeAll(fd, "show\n")) {
    close(fd);
    return Answer::none;
  }
  std::string reply = readLine(fd);
  if (reply == "leaving") {
    waitOn = fd;
    return Answer::leaving;
  }
  close(fd);
  return reply == "shown" ? Answer::shown : Answer::none;
}

bool InstanceLockLinux::pause(int fd, std::chrono::milliseconds limit) {
  pollfd p[2] = {{stop_, POLLIN, 0}, {fd, POLLIN, 0}};
  if (poll(p, fd >= 0 ? 2 : 1, static_cast<int>(limit.count())) > 0 && (p[0].revents & POLLIN)) return true;
  return false;
}

void InstanceLockLinux::serve(const std::function<void()>& show) {
  std::vector<int> waiting;
  for (;;) {
    pollfd p[2] = {{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
    if (poll(p, listener_ >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) break;
    if (p[0].revents & POLLIN) break;
    if (!(p[1].revents & POLLIN)) continue;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) answer(client, show, waiting);
  }
  // Letting go, in this order: nobody finds the socket, the lock is free,
  // then the starts that wait hear the connection close.
  (void)unlink((folder_ + "/" + socketName).c_str());
  closeFd(listener_);
  closeFd(lock_);
  for (int fd : waiting) close(fd);
}

void InstanceLockLinux::answer(int client, const std::function<void()>& show, std::vector<int>& waiting) {
  // Only this user's own starts may ask.
  if (!peerIsThisUser(client) || readLine(client) != "show") {
    close(client);
    return;
  }
  if (leaving_) {
    if (writeAll(client, "leaving\n")) {
      waiting.push_back(client);
      return;
    }
    close(client);
    return;
  }
  writeAll(client, "shown\n");
  close(client);
  Log::info("another start of the helper asked for this window");
  main_.post(show);
}

void InstanceLockLinux::release() {
  {
    std::lock_guard lock(mutex_);
    if (released_) return;
    released_ = true;
    leaving_ = true;
    uint64_t one = 1;
    if (stop_ >= 0) (void)write(stop_, &one, sizeof one);
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace tessaly::support
