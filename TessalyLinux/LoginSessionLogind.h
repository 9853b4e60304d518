#pragma once
// The login session as logind sees it: the screen lock is the session's
// LockedHint (set by the desktop's screen locker), unknown when logind, the
// user or the session cannot be reached; lockScreen() calls the session's Lock(), which
// logind passes on to the screen locker as the session's Lock signal. The bus connection is made at the first reading
// and kept for the next ones (the lock state is read every few seconds); a
// connection that broke is made again. Readings may come from any thread;
// they take turns.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "TessalyCore/Platform/LoginSession.h"

struct sd_bus;

namespace tessaly {

class LoginSessionLogind final : public LoginSession {
 public:
  struct Options {
    std::string busAddress;  // empty: the system bus
    uid_t uid = 0;           // the user whose session is read
    // The session to read; empty: the user's display session, else the
    // user's first active session, else the user's first session.
    std::string sessionId;
    std::chrono::milliseconds timeout{2000};  // per bus call

    // The system bus, this process's user, and this process's own session
    // (from its control group, else XDG_SESSION_ID).
    static Options forThisProcess();
  };

  explicit LoginSessionLogind(Options options = Options::forThisProcess());
  ~LoginSessionLogind() override;
  LoginSessionLogind(const LoginSessionLogind&) = delete;
  LoginSessionLogind& operator=(const LoginSessionLogind&) = delete;

  ScreenLock screenLock() override;
  bool lockScreen() override;

  // The session's LockedHint; nothing when logind, the user or the session
  // cannot be reached.
  std::optional<bool> lockedHint() const;

 private:
  // Runs `call` over the kept connection, with lock_ held; a connection
  // that broke since the last call is made again once, at once.
  template <class T, class Call>
  std::optional<T> overBus(Call call) const;
  // The session's object path, with lock_ held.
  std::optional<std::string> sessionPath() const;

  Options options_;
  mutable std::mutex lock_;  // the connection
  mutable sd_bus* bus_ = nullptr;
};

}  // namespace tessaly
