#pragma once
// The seam to the user's login session: whether its screen is locked, and
// the request to lock it. The Linux backend asks logind over D-Bus
// (TessalyLinux/LoginSessionLogind); tests use a mock logind on a private
// bus.

namespace tessaly {

// The screen's lock as the session reports it; `unknown` when it cannot be
// read.
enum class ScreenLock { unlocked, locked, unknown };

class LoginSession {
 public:
  virtual ~LoginSession() = default;
  // The current session's screen lock. Callable from any thread; it may
  // wait for a bus round trip (bounded by the backend's time-out), so call
  // it off the main queue.
  virtual ScreenLock screenLock() = 0;
  // Asks the session's screen locker to lock the screen; whether the
  // request was delivered (the lock itself shows in screenLock() once the
  // locker has done it). Any thread; it may wait like a reading. A session
  // that cannot be locked from here answers false.
  virtual bool lockScreen() { return false; }
};

}  // namespace tessaly
