#include "TestSupport/LogindMock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace tessaly::test {

namespace {

constexpr const char* python = "/usr/bin/python3";  // where Debian installs dbusmock

const char* busConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>@LISTEN@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Starts a child with its standard output on `stdoutFd` (or nowhere) and
// its chatter on standard error silenced.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, int stdoutFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env(extraEnv);
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

sd_bus* open(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace

PrivateBus::PrivateBus(const std::string& socketPath) {
  char pattern[] = "/tmp/tessaly-bus.XXXXXX";
  if (!mkdtemp(pattern)) return;
  dir_ = pattern;
  std::string config = busConfig;
  config.replace(config.find("@LISTEN@"), 8, socketPath.empty() ? "unix:dir=" + dir_ : "unix:path=" + socketPath);
  std::ofstream(dir_ + "/bus.conf") << config;
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--print-address=1"}, {},
               fds[1]);
  close(fds[1]);
  std::string line;
  char c;
  while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  address_ = line;
}

PrivateBus::~PrivateBus() {
  stop(pid_);
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

bool PrivateBus::hasOwner(const std::string& name) const {
  sd_bus* bus = open(address_);
  if (!bus) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int owned = 0;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         &error, &reply, "s", name.c_str()) >= 0) {
    sd_bus_message_read(reply, "b", &owned);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return owned != 0;
}

uint64_t PrivateBus::connectionsSoFar() const {
  sd_bus* bus = open(address_);
  if (!bus) return 0;
  const char* name = nullptr;
  uint64_t serial = 0;
  if (sd_bus_get_unique_name(bus, &name) >= 0 && name) {
    // ":1.N": N counts the connections the daemon took.
    const char* dot = std::strrchr(name, '.');
    if (dot) serial = std::strtoull(dot + 1, nullptr, 10);
  }
  sd_bus_flush_close_unref(bus);
  return serial;
}

std::optional<std::string> LogindMock::unavailable() {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) return "no dbus-daemon (package dbus)";
  if (access(python, X_OK) != 0) return "no Debian python3";
  if (std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0) {
    return "python3-dbusmock is not installed";
  }
  return std::nullopt;
}

LogindMock::LogindMock(const PrivateBus& bus) : bus_(bus) {
  if (bus.address().empty()) return;
  // The template puts logind on the system bus: make that the private bus.
  pid_ = spawn({python, "-m", "dbusmock", "--template", "logind"}, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
  // Wait for the process to come up (not for any timing of the code under test).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    if (bus.hasOwner("org.freedesktop.login1")) {
      ready_ = true;
      break;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ready_) return;
  // The template's GetUser adds the numeric uid to a text and fails; serve
  // it the way logind does.
  sd_bus* control = open(bus.address());
  if (!control) return;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(control, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
                             "AddMethod", &error, nullptr, "sssss", "org.freedesktop.login1.Manager", "GetUser", "u",
                             "o", "ret = '/org/freedesktop/login1/user/%d' % args[0]");
  EXPECT_GE(r, 0) << "AddMethod: " << (error.message ? error.message : "");
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(control);
}

LogindMock::~LogindMock() { stop(pid_); }

std::string LogindMock::addSession(const std::string& id, uid_t uid, const std::string& user, bool active) {
  sd_bus* bus = open(bus_.address());
  EXPECT_NE(bus, nullptr);
  if (!bus) return {};
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::string path;
  int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
                             "AddSession", &error, &reply, "ssusb", id.c_str(), "seat0", static_cast<uint32_t>(uid),
                             user.c_str(), active ? 1 : 0);
  EXPECT_GE(r, 0) << "AddSession: " << (error.message ? error.message : "");
  const char* text = nullptr;
  if (r >= 0 && sd_bus_message_read(reply, "s", &text) >= 0 && text) path = text;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return path;
}

void LogindMock::setLockedHint(const std::string& sessionPath, bool locked) {
  sd_bus* bus = open(bus_.address());
  ASSERT_NE(bus, nullptr);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus, "org.freedesktop.login1", sessionPath.c_str(), "org.freedesktop.login1.Session",
                             "SetLockedHint", &error, nullptr, "b", locked ? 1 : 0);
  EXPECT_GE(r, 0) << "SetLockedHint: " << (error.message ? error.message : "");
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
}

}  // namespace tessaly::test
