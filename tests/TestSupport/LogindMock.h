#pragma once
// A private D-Bus of the test's own with a mock logind on it (python3-dbusmock's
// "logind" template, run by Debian's own Python). The mock serves sessions the
// test adds and lets it set their LockedHint. Processes are stopped with the
// object.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tessaly::test {

class PrivateBus {
 public:
  // Starts a dbus-daemon on a fresh socket, or on `socketPath` when given
  // (a bus started again at the same path has the same address); check
  // address() for success.
  explicit PrivateBus(const std::string& socketPath = {});
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }
  // Whether someone owns `name` on this bus.
  bool hasOwner(const std::string& name) const;
  // How many connections the bus has taken so far, counting the one this
  // call makes (read from the serial of its unique name); 0 on failure.
  uint64_t connectionsSoFar() const;

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string address_;
};

class LogindMock {
 public:
  // Why the mock cannot run here (no dbus-daemon, no dbusmock), or nothing.
  static std::optional<std::string> unavailable();

  // Starts the mock on `bus` and waits until it owns org.freedesktop.login1.
  explicit LogindMock(const PrivateBus& bus);
  ~LogindMock();
  LogindMock(const LogindMock&) = delete;
  LogindMock& operator=(const LogindMock&) = delete;

  bool running() const { return ready_; }
  // Adds a session (and its seat and user); returns its object path.
  std::string addSession(const std::string& id, uid_t uid, const std::string& user, bool active);
  // Sets the session's LockedHint as a screen locker would.
  void setLockedHint(const std::string& sessionPath, bool locked);

 private:
  const PrivateBus& bus_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace tessaly::test
