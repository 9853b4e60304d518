// The one-copy lock on Linux with real threads and sockets in a folder of
// the test's own: two guards in one process stand for two copies (an flock
// belongs to its open file, so they exclude each other as processes do).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>

#include "TessalyCore/Support/AsioDispatcher.h"
#include "TessalySupportApp/InstanceLockLinux.h"
#include "TestSupport/TempFolder.h"

namespace tessaly::support::test {
namespace {

using namespace std::chrono_literals;
using Claim = InstanceGuard::Claim;
using tessaly::test::TempFolder;

// One copy: its guard, its claim's answer, and how often it was asked for its window.
struct Copy {
  explicit Copy(AsioDispatcher& dispatcher, const std::string& folder, std::chrono::milliseconds patience = 10s)
      : guard(dispatcher.main(), folder, patience) {}
  void claim() {
    guard.claim([this](Claim c) { claimed.set_value(c); }, [this] {
      if (shows++ == 0) shown.set_value();
    });
  }
  // A guard against a hang, not a measure.
  std::optional<Claim> answer(std::chrono::seconds limit = 20s) {
    auto f = claimed.get_future();
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  InstanceLockLinux guard;
  std::promise<Claim> claimed;
  std::promise<void> shown;  // at the first request for the window
  int shows = 0;             // on the main queue
};

TEST(InstanceLockLinux, TheSecondCopyHandsOverAndTheFirstIsAskedForItsWindow) {
  AsioDispatcher dispatcher;
  TempFolder folder;
  Copy first(dispatcher, folder.path());
  first.claim();
  ASSERT_EQ(first.answer(), Claim::held);
  auto shown = first.shown.get_future();
  Copy second(dispatcher, folder.path());
  second.claim();
  EXPECT_EQ(second.answer(), Claim::handedOver);
  EXPECT_EQ(shown.wait_for(20s), std::future_status::ready);
  dispatcher.shutdown();
}

// A relaunch: the old copy is leaving, the new one waits for it to let go
// and then holds the lock itself.
TEST(InstanceLockLinux, AStartWaitsForALeavingCopyToLetGo) {
  AsioDispatcher dispatcher;
  TempFolder folder;
  Copy old(dispatcher, folder.path());
  old.claim();
  ASSERT_EQ(old.answer(), Claim::held);
  old.guard.leaving();
  Copy next(dispatcher, folder.path());
  next.claim();
  auto answer = next.claimed.get_future();
  // While the old copy holds on, the new one has no answer.
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
  old.guard.release();
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answer.get(), Claim::held);
  dispatcher.shutdown();
}

// What a crashed copy leaves: the lock file and a socket nobody listens on.
TEST(InstanceLockLinux, AStaleSocketOfACrashedCopyDoesNotStopANewStart) {
  AsioDispatcher dispatcher;
  TempFolder folder;
  const std::string socketPath = folder.path() / InstanceLockLinux::socketName;
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(stale);
  close(open((folder.path() / InstanceLockLinux::lockName).c_str(), O_CREAT | O_RDWR, 0600));

  Copy fresh(dispatcher, folder.path());
  fresh.claim();
  EXPECT_EQ(fresh.answer(), Claim::held);
  Copy second(dispatcher, folder.path());
  second.claim();
  EXPECT_EQ(second.answer(), Claim::handedOver) << "the new copy listens where the stale socket was";
  dispatcher.shutdown();
}

TEST(InstanceLockLinux, ALockHeldByACopyThatNeverAnswersEndsTheWaitUnanswered) {
  AsioDispatcher dispatcher;
  TempFolder folder;
  int held = open((folder.path() / InstanceLockLinux::lockName).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  Copy late(dispatcher, folder.path(), 300ms);
  late.claim();
  EXPECT_EQ(late.answer(), Claim::unanswered);
  close(held);
  dispatcher.shutdown();
}

// The account that stands for another user of the same computer.
constexpr uid_t otherUser = 65534;

// Which folder holds the lock, for folders as others may have left them.
// Giving a folder to another account needs root: without it those cases
// are left out.
TEST(InstanceLockLinux, TheLockLivesOnlyInAFolderOfThisUsersOwn) {
  namespace fs = std::filesystem;
  auto privateFolder = [](const fs::path& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p; };
  bool leftOut = false;
  auto theirs = [&](const fs::path& p) {
    if (geteuid() != 0) {
      leftOut = true;
      return;
    }
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p;
    ASSERT_EQ(chown(p.c_str(), otherUser, otherUser), 0);
  };
  auto openToOthers = [](const fs::path& p) {
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p;
    ASSERT_EQ(chmod(p.c_str(), 0755), 0);
  };
  auto link = [](const fs::path& p) {
    fs::create_directory(p.string() + "-target");
    fs::permissions(p.string() + "-target", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory_symlink(p.string() + "-target", p);
  };
  const std::string sharedName = "tessaly-support-" + std::to_string(getuid());
  struct Case {
    const char* name;
    bool runtimeSet;
    std::function<void(const fs::path& runtime, const fs::path& shared)> prepare;
    const char* chosen;  // "runtime", "shared", "home" or "" (none)
    bool withHome = true;
  };
  const std::vector<Case> cases = {
      {"a private runtime folder", true, [&](auto& r, auto&) { privateFolder(r); }, "runtime"},
      {"no runtime folder", false, [](auto&, auto&) {}, "shared"},
      {"a runtime folder of another account", true, [&](auto& r, auto&) { theirs(r); }, "shared"},
      {"a runtime folder open to others", true, [&](auto& r, auto&) { openToOthers(r); }, "shared"},
      {"a runtime folder that is a link", true, [&](auto& r, auto&) { link(r); }, "shared"},
      {"a runtime folder that is missing", true, [](auto&, auto&) {}, "shared"},
      {"the shared name taken by another account", false, [&](auto&, auto& s) { theirs(s); }, "home"},
      {"the shared name open to others", false, [&](auto&, auto& s) { openToOthers(s); }, "home"},
      {"the shared name a link", false, [&](auto&, auto& s) { link(s); }, "home"},
      {"all taken and no home", true,
       [&](auto& r, auto& s) {
         theirs(r);
         theirs(s);
       },
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    const fs::path runtime = root / "run", temporary = root / "tmp", home = root / "home";
    fs::create_directories(temporary);
    fs::create_directories(home);
    leftOut = false;
    c.prepare(runtime, temporary / sharedName);
    if (::testing::Test::HasFatalFailure()) return;
    if (leftOut) continue;
    InstanceLockLinux::Places places{c.runtimeSet ? runtime.string() : "", temporary.string(),
                                     c.withHome ? home.string() : ""};
    const std::string expected = c.chosen == std::string("runtime") ? runtime.string()
                                 : c.chosen == std::string("shared") ? (temporary / sharedName).string()
                                 : c.chosen == std::string("home")   ? (home / ".cache" / "tessaly-support").string()
                                                                     : "";
    EXPECT_EQ(InstanceLockLinux::runtimeFolder(places), expected);
    // What was taken is left as it was.
    struct stat seen {};
    if (lstat((temporary / sharedName).c_str(), &seen) == 0 && !S_ISLNK(seen.st_mode) &&
        c.chosen != std::string("shared")) {
      EXPECT_TRUE(seen.st_uid == otherUser || (seen.st_mode & 077) != 0) << "a folder that failed is not changed";
    }
    if (!expected.empty()) {
      ASSERT_EQ(lstat(expected.c_str(), &seen), 0);
      EXPECT_EQ(seen.st_mode & 0777, 0700u);
      EXPECT_EQ(seen.st_uid, geteuid());
    }
  }
}

// No private folder: the start claims nothing instead of running unchecked.
TEST(InstanceLockLinux, WithoutAFolderTheStartIsUnguardedNotHeld) {
  AsioDispatcher dispatcher;
  Copy copy(dispatcher, "");
  copy.claim();
  EXPECT_EQ(copy.answer(), Claim::unguarded);
  dispatcher.shutdown();
}

// A process of another account, forked from the test and run as that
// account: its lines go through a pipe, so the parent knows when it stands.
class OtherUser {
 public:
  // Runs `body` as the other account in a child process; `body` reports
  // through `report` and must use only what a forked child may.
  explicit OtherUser(const std::function<int(int report)>& body) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ends[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (setgid(otherUser) != 0 || setuid(otherUser) != 0) _exit(126);
      _exit(body(ends[1]));
    }
    close(ends[1]);
    report_ = ends[0];
  }
  ~OtherUser() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) close(report_);
  }
  // The next byte the child reported; 0 at its end (a guard against a hang).
  char next() {
    pollfd p{report_, POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, 20000) <= 0 || read(report_, &c, 1) != 1) return 0;
    return c;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

int connectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Another account's process that answers "shown" on the socket while the
// lock is held: the start does not take that for its own running copy, so
// it does not end (with its own copy held back it ends unanswered).
TEST(InstanceLockLinux, AStartIgnoresAnAnswerFromAnotherUsersProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "running a process as another account needs root";
  TempFolder folder;
  // Open for this test only, so the other account can listen in it.
  std::filesystem::permissions(folder.path(), std::filesystem::perms::all, std::filesystem::perm_options::replace);
  const std::string socketPath = folder.path() / InstanceLockLinux::socketName;
  int held = open((folder.path() / InstanceLockLinux::lockName).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  OtherUser impostor([&](int report) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) return 1;
    chmod(socketPath.c_str(), 0777);
    (void)!write(report, "l", 1);
    for (;;) {
      int client = accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      (void)!write(client, "shown\n", 6);
      (void)!write(report, "a", 1);
      close(client);
    }
  });
  ASSERT_EQ(impostor.next(), 'l') << "the other account's process listens";

  AsioDispatcher dispatcher;
  Copy start(dispatcher, folder.path(), 300ms);
  start.claim();
  EXPECT_EQ(start.answer(), Claim::unanswered);
  close(held);
  dispatcher.shutdown();
}

// The running copy shows its window only when a start of this user asks:
// another account's process connecting to its socket hears nothing.
TEST(InstanceLockLinux, TheRunningCopyIgnoresAnotherUsersConnection) {
  if (geteuid() != 0) GTEST_SKIP() << "running a process as another account needs root";
  TempFolder folder;
  std::filesystem::permissions(folder.path(), std::filesystem::perms::all, std::filesystem::perm_options::replace);
  const std::string socketPath = folder.path() / InstanceLockLinux::socketName;
  AsioDispatcher dispatcher;
  Copy running(dispatcher, folder.path());
  running.claim();
  ASSERT_EQ(running.answer(), Claim::held);
  // Open for this test only, so the other account can connect.
  ASSERT_EQ(chmod(socketPath.c_str(), 0777), 0);
  auto shown = running.shown.get_future();

  OtherUser stranger([&](int report) {
    int fd = connectTo(socketPath);
    if (fd < 0) return (void)!write(report, "x", 1), 1;
    // The running copy may have closed already: no signal for that.
    (void)!send(fd, "show\n", 5, MSG_NOSIGNAL);
    char c = 0;
    // The running copy closes without a word (with the line unread: a reset).
    (void)!write(report, read(fd, &c, 1) == 1 ? "w" : "c", 1);
    return 0;
  });
  EXPECT_EQ(stranger.next(), 'c') << "the running copy answered another account";

  // A start of this user's own is still answered.
  Copy second(dispatcher, folder.path());
  second.claim();
  EXPECT_EQ(second.answer(), Claim::handedOver);
  ASSERT_EQ(shown.wait_for(20s), std::future_status::ready);
  dispatcher.shutdown();
  EXPECT_EQ(running.shows, 1);
}

}  // namespace
}  // namespace tessaly::support::test
