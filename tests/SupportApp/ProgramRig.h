#pragma once
// The support program as a user runs it, for tests that start the built
// program itself: a home of its own, a D-Bus session (with an unlocked
// keyring, none, or a keyring whose prompts are refused), an X display and
// the local database server. Header-only: the support application's tests
// and the end-to-end tests share it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport/LocalDbServer.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/TempFolder.h"

namespace tessaly::support::test {

namespace fs = std::filesystem;

inline const fs::path builtProgram = fs::path(TESSALY_BINARY_DIR) / "TessalySupportApp" / "tessaly-support";

// Runs `command` with HOME at `home` and its runtime folder under it, in a
// D-Bus session as the options say, its output and its pid read back.
class KeyringSession {
 public:
  enum class Bus {
    unlockedKeyring,  // a session of its own whose GNOME Keyring is unlocked
    joined,           // the session at `address` (a second program in the same desktop session)
    noSecretService,  // a session of its own in which nothing answers for secrets
    refusedPrompts,   // a session of its own whose keyring prompts are all refused ("prompt" lines)
    // A session of its own whose keyring prompts are taken and never
    // answered ("prompt" lines); it ends with the program's status.
    unansweredPrompts,
  };
  struct Options {
    Bus bus = Bus::unlockedKeyring;
    std::string address;                                   // for Bus::joined
    std::vector<std::pair<std::string, std::string>> env;  // further variables, e.g. DISPLAY
    // The lines it writes go to the log audit: those of the program, not
    // those of a probe that prints a stored secret.
    bool audited = true;
  };

  KeyringSession(const fs::path& home, std::vector<std::string> command) : KeyringSession(home, command, Options{}) {}
  KeyringSession(const fs::path& home, std::vector<std::string> command, Options options) : audited_(options.audited) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    const fs::path busConfig = home / "bus-without-services.conf";
    if (options.bus == Bus::noSecretService) {
      // The standard session bus, minus every service it could start.
      std::ofstream(busConfig) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                  "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                  "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                                  "<auth>EXTERNAL</auth><policy context=\"default\">"
                                  "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                  "<allow own=\"*\"/></policy></busconfig>\n";
    }
    pid_ = fork();
    if (pid_ == 0) {
      // A process group of its own: the bus daemon and the keyring daemon
      // stay in it (the keyring daemon leaves its parent, not its group),
      // so that ending the group ends all the session started.
      setpgid(0, 0);
      dup2(out[1], 2);
      dup2(out[1], 1);
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
      setenv("TESSALY_LOG_STDERR", "1", 1);
      for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      const std::string report = "echo \"bus $DBUS_SESSION_BUS_ADDRESS\"; echo \"pid $$\"; exec \"$@\"";
      std::vector<std::string> args;
      switch (options.bus) {
        case Bus::unlockedKeyring:
          args = {"dbus-run-session", "--", "sh", "-c",
                  "eval \"$(printf pw | gnome-keyring-daemon --unlock --components=secrets)\" >/dev/null; " + report,
                  "sh"};
          break;
        case Bus::joined:
          setenv("DBUS_SESSION_BUS_ADDRESS", options.address.c_str(), 1);
          args = {"sh", "-c", report, "sh"};
          break;
        case Bus::noSecretService:
          args = {"dbus-run-session", "--config-file=" + busConfig.string(), "--", "sh", "-c", report, "sh"};
          break;
        case Bus::refusedPrompts:
          // The keyring daemon starts on the first call for a secret, with
          // no keyring of its own: storing asks to make one.
          args = {"dbus-run-session", "--", "/usr/bin/python3",
                  std::string(TESSALY_SOURCE_DIR) + "/tests/SupportApp/refusing-prompter.py"};
          break;
        case Bus::unansweredPrompts:
          args = {"dbus-run-session", "--", "/usr/bin/python3",
                  std::string(TESSALY_SOURCE_DIR) + "/tests/SupportApp/unanswering-prompter.py"};
          break;
      }
      args.insert(args.end(), command.begin(), command.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    // Also here, so that the group is there before anything may end it.
    if (pid_ > 0) setpgid(pid_, pid_);
    close(out[1]);
    out_ = out[0];
  }

  ~KeyringSession() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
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
        if (address_.empty() && line.rfind("bus ", 0) == 0) address_ = line.substr(4);
        if (line.find(text) != std::string::npos) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) {
        ended_ = true;
        return false;
      }
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  // Waits for the session to end by itself (its output ends, a guard
  // against a hang after `limit`); its status, or none.
  std::optional<int> waitForEnd(std::chrono::seconds limit) {
    while (waitFor("\x01never", limit)) {
    }
    if (!ended_) return std::nullopt;
    return reap();
  }

  // The ids of the program's visible windows titled `title` on `display`.
  static std::vector<std::string> visibleWindows(const std::string& display, const std::string& title) {
    std::vector<std::string> ids;
    std::string command = "DISPLAY=" + display + " xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null";
    if (FILE* out = popen(command.c_str(), "r")) {
      char line[64];
      while (fgets(line, sizeof line, out)) ids.emplace_back(line, strcspn(line, "\n"));
      pclose(out);
    }
    return ids;
  }

  // Sends `signal` to the program and waits for the session to end; its status.
  int signalAndWait(int signal) {
    if (program_ > 0) kill(program_, signal);
    program_ = -1;
    while (waitFor("\x01never")) {
    }
    return reap();
  }

  const std::vector<std::string>& lines() const { return lines_; }
  // How many lines hold `text`; with `whole`, how many are exactly `text`.
  int count(const std::string& text, bool whole = false) const {
    int n = 0;
    for (const auto& line : lines_) n += whole ? line == text : line.find(text) != std::string::npos;
    return n;
  }
  // The session bus address, once "bus " was read.
  const std::string& address() const { return address_; }

 private:
  // Waits for the session's first process to end, then ends what is left
  // of its group (a bus daemon on its way out, the keyring daemon that
  // waits to see the bus go) before taking the status: until then the
  // group's id is still that process's and cannot name another group.
  int reap() {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    program_ = -1;
    return status;
  }

  pid_t pid_ = -1;
  pid_t program_ = -1;
  int out_ = -1;
  std::string pending_;
  std::string address_;
  bool ended_ = false;
  bool audited_ = true;
  std::vector<std::string> lines_;
};

struct ProgramRig {
  tessaly::test::LocalDbServer db;
  tessaly::test::TempFolder home;
  tessaly::test::TempFolder folder;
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

  // The "password" item of the support program's keychain, read in a new
  // session over the same keyring, or in the session at `address`.
  std::string storedPassword(const std::string& address = "") {
    const char* probe =
        "import dbus\n"
        "s = dbus.Interface(dbus.SessionBus().get_object('org.freedesktop.secrets', '/org/freedesktop/secrets'),"
        " 'org.freedesktop.Secret.Service')\n"
        "_, session = s.OpenSession('plain', dbus.String('', variant_level=1))\n"
        "found, _ = s.SearchItems({'service': 'org.tessaly.support', 'account': 'password'})\n"
        "for _, secret in s.GetSecrets(found, session).items(): print('item ' + bytes(secret[2]).decode())\n";
    KeyringSession::Options options;
    if (!address.empty()) options = {KeyringSession::Bus::joined, address, {}, false};
    options.audited = false;  // the probe prints the password
    KeyringSession session(home.path(), {"/usr/bin/python3", "-c", probe}, options);
    if (!session.waitFor("item ")) return "";
    return session.lines().back().substr(5);
  }
};

}  // namespace tessaly::support::test
