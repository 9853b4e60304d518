// The support program as a user runs it: its own process, a private keyring
// under a home of its own, the test X server and the local database server.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "ProgramRig.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/TempFolder.h"

namespace tessaly::support::test {
namespace {


bool canRun(std::string& why) {
  if (!fs::exists(builtProgram)) why = "the support program is not built";
  else if (!std::getenv("DISPLAY")) why = "no X display";
  else if (std::system("command -v gnome-keyring-daemon >/dev/null && command -v dbus-run-session >/dev/null") != 0)
    why = "no keyring daemon";
  return why.empty();
}

TEST(SupportProgram, ComesBackOnlineWithTheSameCodeAfterBeingKilled) {
  std::string why;
  if (!canRun(why)) TESSALY_SKIP_WITHOUT(why);
  ProgramRig rig;
  ASSERT_TRUE(rig.db.ok()) << rig.db.error();

  std::pair<std::string, std::string> first;
  {
    KeyringSession run(rig.home.path(), {rig.program.string()});
    ASSERT_TRUE(run.waitFor("support status: waiting"));
    auto share = rig.share();
    ASSERT_TRUE(share);
    first = *share;
    EXPECT_EQ(first.first.size(), 9u);
    EXPECT_EQ(run.signalAndWait(SIGKILL) & 0x7f, 0) << "dbus-run-session ends normally";
  }
  std::string password = rig.storedPassword();
  ASSERT_EQ(password.size(), 6u);
  tessaly::test::usedSecret(password);

  KeyringSession again(rig.home.path(), {rig.program.string()});
  ASSERT_TRUE(again.waitFor("support status: waiting"));
  auto share = rig.share();
  ASSERT_TRUE(share);
  EXPECT_EQ(*share, first) << "same code, same database account";
  EXPECT_EQ(rig.storedPassword(), password);

  // A request to end: the share goes, the program exits 0.
  int status = again.signalAndWait(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(rig.share());
  for (const auto& line : again.lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

TEST(SupportProgram, WithoutSettingsNothingReachesTheServer) {
  std::string why;
  if (!canRun(why)) TESSALY_SKIP_WITHOUT(why);
  ProgramRig rig(false);
  ASSERT_TRUE(rig.db.ok()) << rig.db.error();
  KeyringSession run(rig.home.path(), {rig.program.string()});
  ASSERT_TRUE(run.waitFor("settings file beside the program is missing"));
  int status = run.signalAndWait(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(rig.db.requests().empty());
}

}  // namespace
}  // namespace tessaly::support::test

namespace tessaly::support::test {
namespace {

// A desktop without an unlocked keyring: the window shows, the keyring is
// asked at most once (here its one prompt is refused), the program runs on
// with a code of this run, and the log says once why it is not kept.
TEST(SupportProgram, WithoutAnUnlockedKeyringTheWindowShowsAndTheKeyringIsAskedAtMostOnce) {
  std::string why;
  if (!canRun(why)) TESSALY_SKIP_WITHOUT(why);
  struct Case {
    const char* name;
    KeyringSession::Bus bus;
    int prompts;
  };
  const std::vector<Case> cases = {
      {"no secret service on the bus", KeyringSession::Bus::noSecretService, 0},
      {"a keyring daemon without a keyring, its prompt refused", KeyringSession::Bus::refusedPrompts, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRig rig;
    ASSERT_TRUE(rig.db.ok()) << rig.db.error();
    KeyringSession run(rig.home.path(), {rig.program.string()}, {c.bus, "", {}, true});
    ASSERT_TRUE(run.waitFor("support status: waiting"));
    auto share = rig.share();
    ASSERT_TRUE(share);
    const std::string code = share->first;
    tessaly::test::usedSecret(code);
    // The program reports the window shown once Qt showed it; the X server
    // maps it a moment later.
    bool shown = false;
    for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !(shown = !KeyringSession::visibleWindows(std::getenv("DISPLAY"), "Pellora Support").empty()) &&
         std::chrono::steady_clock::now() < limit;)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(shown);
    EXPECT_EQ(run.count("prompt", true), c.prompts);
    EXPECT_EQ(run.count("secret store: "), 1);
    int status = run.signalAndWait(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(run.count("prompt", true), c.prompts);
    EXPECT_EQ(run.count("secret store: "), 1);
    for (const auto& line : run.lines()) EXPECT_EQ(line.find(code), std::string::npos) << line;
    if (::testing::Test::HasFailure())
      for (const auto& line : run.lines()) std::fprintf(stderr, "program: %s\n", line.c_str());
  }
}

}  // namespace
}  // namespace tessaly::support::test

namespace tessaly::support::test {
namespace {

// The first start on a desktop whose keyring daemon has no default keyring:
// writing the new code makes the keyring ask "Choose password for new
// keyring", and here nobody answers. A request to end still ends the
// program, and not by its last guard: the store's call is cancelled, not
// waited for.
TEST(SupportProgram, EndsOnRequestWhileTheKeyringPromptStaysOpen) {
  std::string why;
  if (!canRun(why)) TESSALY_SKIP_WITHOUT(why);
  ProgramRig rig;
  ASSERT_TRUE(rig.db.ok()) << rig.db.error();
  KeyringSession run(rig.home.path(), {rig.program.string()}, {KeyringSession::Bus::unansweredPrompts, "", {}, true});
  while (run.count("prompt", true) == 0) ASSERT_TRUE(run.waitFor("prompt")) << "the keyring never prompted";
  pid_t program = -1;
  for (const auto& line : run.lines())
    if (line.rfind("pid ", 0) == 0) program = std::atoi(line.c_str() + 4);
  ASSERT_GT(program, 0);

  ASSERT_EQ(kill(program, SIGTERM), 0);
  // A guard against a hang, not a measure: the program ends at once.
  auto status = run.waitForEnd(std::chrono::seconds(60));
  ASSERT_TRUE(status) << "the program did not end while the prompt stayed open";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(run.count("did not finish its shutdown"), 0) << "it ended only by its last guard";
  EXPECT_FALSE(rig.share()) << "no host while the store is asked";
  if (::testing::Test::HasFailure())
    for (const auto& line : run.lines()) std::fprintf(stderr, "program: %s\n", line.c_str());
}

}  // namespace
}  // namespace tessaly::support::test
