#pragma once
// What a viewer does on the "control" channel after the handshake and
// before it is let in: a paired device or the owner logs in with the
// computer's access password while one is required; a viewer that proved a
// pairing code pairs, which stores a new paired device. Either leads
// straight to sign-in, without asking the person at the computer.
//
// Wrong passwords: 3 per session ("login-failed" with 2, then 1 attempts
// left; the third ends the session); across sessions the host's login
// throttle locks every login for 30 s from the fifth wrong password in a
// row, doubling up to 900 s, and only a right password resets it. One
// password check runs at a time: a "login" that comes while one is being
// checked is dropped.
//
// Main queue; the password check (PBKDF2) runs on the blocking queue and
// reads only the pairing store. Every step carries the viewer's session
// and does nothing once that session ended.

#include <cstdint>
#include <memory>
#include <string>

namespace tessaly {

class ViewerSession;

class HostController;
struct SessionHooks;

class LoginPairing : public std::enable_shared_from_this<LoginPairing> {
 public:
  static std::shared_ptr<LoginPairing> make(std::weak_ptr<HostController> host);
  explicit LoginPairing(std::weak_ptr<HostController> host) : host_(std::move(host)) {}

  // Fills the handleLogin and handlePair slots.
  void install(SessionHooks& hooks);

  void handleLogin(const std::string& password, const std::weak_ptr<ViewerSession>& viewerSession);
  // A wrong password of `viewerSession` (the check's outcome).
  void loginWrong(const std::weak_ptr<ViewerSession>& viewerSession);
  // `name` may be empty.
  void handlePair(const std::string& name, const std::weak_ptr<ViewerSession>& viewerSession);

 private:
  void checked(const std::weak_ptr<ViewerSession>& viewerSession, bool right);
  // "notice" with `code`, "drop-viewer", the end of the session.
  void refuse(const char* code, const std::string& reason);

  std::weak_ptr<HostController> host_;
};

}  // namespace tessaly
