// The one-copy lock on Linux with real threads and sockets in a folder of
// the test's own: two guards in one process stand for two copies (an flock
// belongs to its open file, so they exclude each other as processes do).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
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
    guard.claim([this](Claim c) { claimed.set_value(c); }, [this] { shown.set_value(); });
  }
  // A guard against a hang, not a measure.
  std::optional<Claim> answer(std::chrono::seconds limit = 20s) {
    auto f = claimed.get_future();
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  InstanceLockLinux guard;
  std::promise<Claim> claimed;
  std::promise<void> shown;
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

}  // namespace
}  // namespace tessaly::support::test
