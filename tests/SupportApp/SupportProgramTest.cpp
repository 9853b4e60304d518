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
#include <optional>
#include <string>
#include <vector>

#include "TestSupport/LocalDbServer.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/TempFolder.h"

namespace tessaly::support::test {
namespace {

namespace fs = std::filesystem;
using tessaly::test::LocalDbServer;
using tessaly::test::TempFolder;

const fs::path builtProgram = fs::path(TESSALY_BINARY_DIR) / "TessalySupportApp" / "tessaly-support";

// Runs `command` in a D-Bus session of its own whose Secret Service is an
// unlocked GNOME Keyring kept under `home`, so a later run finds the same items.
// `audited`: the lines it writes go to the log audit (those of the program;
// not those of a probe that prints a stored secret).
class KeyringSession {
 public:
  KeyringSession(const fs::path& home, std::vector<std::string> command, bool audited = true) : audited_(audited) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 2);
      dup2(out[1], 1);
      setenv("HOME", home.c_str(), 1);
      fs::create_directories(home / "run");
      fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
      setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
      setenv("TESSALY_LOG_STDERR", "1", 1);
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      std::vector<std::string> args = {
          "dbus-run-session", "--", "sh", "-c",
          "eval \"$(printf pw | gnome-keyring-daemon --unlock --components=secrets)\" >/dev/null; "
          "echo \"pid $$\"; exec \"$@\"",
          "sh"};
      args.insert(args.end(), command.begin(), command.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }

  ~KeyringSession() {
    if (pid_ > 0) {
      if (program_ > 0) kill(program_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Reads output until a line holds `text`; false at the end of the output
  // or after `limit` (a guard against a hang, not a measure).
  bool waitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(90)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        lines_.push_back(line);
        if (audited_) tessaly::test::recordChildLine(line);
        if (program_ <= 0 && line.rfind("pid ", 0) == 0) program_ = std::atoi(line.c_str() + 4);
        if (line.find(text) != std::string::npos) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  // Sends `signal` to the program and waits for the session to end; its status.
  int signalAndWait(int signal) {
    if (program_ > 0) kill(program_, signal);
    program_ = -1;
    while (waitFor("\x01never")) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  bool audited_;
  pid_t pid_ = -1;
  pid_t program_ = -1;
  int out_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

struct ProgramRig {
  LocalDbServer db;
  TempFolder home;
  TempFolder folder;
  fs::path program = folder / "tessaly-support";

  explicit ProgramRig(bool withSettings = true) {
    std::error_code error;
    fs::create_hard_link(builtProgram, program, error);
    if (error) fs::copy_file(builtProgram, program);
    if (withSettings) {
      std::ofstream(folder / "support-config.json")
          << R"({"apiKey": "local-support", "databaseURL": ")" << db.baseURL() << R"(", "authBase": ")"
          << db.authBase() << R"("})";
    }
  }

  // The one share record: its code and owner.
  std::optional<std::pair<std::string, std::string>> share() const {
    auto shares = db.tree("shares");
    if (!shares.is_object() || shares.size() != 1) return std::nullopt;
    auto it = shares.begin();
    return std::make_pair(it.key(), it.value().value("owner", std::string()));
  }

  // The "password" item of the support program's keychain.
  std::string storedPassword() {
    const char* probe =
        "import dbus\n"
        "s = dbus.Interface(dbus.SessionBus().get_object('org.freedesktop.secrets', '/org/freedesktop/secrets'),"
        " 'org.freedesktop.Secret.Service')\n"
        "_, session = s.OpenSession('plain', dbus.String('', variant_level=1))\n"
        "found, _ = s.SearchItems({'service': 'org.tessaly.support', 'account': 'password'})\n"
        "for _, secret in s.GetSecrets(found, session).items(): print('item ' + bytes(secret[2]).decode())\n";
    KeyringSession session(home.path(), {"/usr/bin/python3", "-c", probe}, false);
    if (!session.waitFor("item ")) return "";
    return session.lines().back().substr(5);
  }
};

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
